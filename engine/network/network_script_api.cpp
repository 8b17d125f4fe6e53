/*
 * Gives Lua scripts the "Network" table and registers the "RPC", game session and unit
 * synchronizer tables beside it. A function that needs the network finds the host in its first
 * upvalue and asks it for the network on that call, so no network pointer is kept between calls.
 * Bad arguments raise a Lua error, while a missing network, backend or connection usually ends the
 * call with no results. The receiving steps mark the synchronizer's world as in use while the
 * network runs, then release it if that became due. The info functions turn configuration records
 * into plain tables.
 */
#include "network/network_script_api.h"

#include "foundation/text/id_hash.h"
#include "network/connection.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/network_script_arguments.h"
#include "network/rpc.h"
#include "network/unit_synchronizer.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "world/world.h"

#include <cstdio>
#include <cstring>

namespace korvalin {

// Upvalue 1 must be the host pointer that registration attached. The result is dereferenced
// without a null check, so a function using this must not be registered without a host.
NetworkScriptHost& network_script_host(lua_State* L) {
    return *static_cast<NetworkScriptHost*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Null when the host has no network at the moment, so callers test the result on each call.
Network* script_network(lua_State* L) {
    return network_script_host(L).network();
}

// Non-null only when the backend and the connection both exist, which lets callers use
// connection() on the result without another test.
Network* script_network_with_backend(lua_State* L) {
    Network* network = script_network(L);
    return network && network->backend() && network->connection() ? network : nullptr;
}

// Peer ids reach scripts as lowercase hexadecimal text without padding, 0x1f as "1f". A Lua number
// is a double and holds integers exactly only up to 2^53, so it could merge two 64-bit ids. The
// buffer has room for the longest text, 16 digits and the terminator.
void push_peer_id(lua_State* L, PeerId peer) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", (unsigned long long)peer);
    lua_pushstring(L, text);
}

// Inverse of push_peer_id; it also takes a leading 0x. On failure it returns false and leaves peer
// untouched.
bool parse_peer_id(const char* text, PeerId& peer) {
    unsigned long long value = 0;
    if (std::sscanf(text, "%llx", &value) != 1)
        return false;
    peer = value;
    return true;
}

// A number is accepted through its printed digits, which are then read as hexadecimal like a
// string: the number 10 becomes "10" and so peer 0x10, which is 16. luaL_error does not return, so
// the final return is reached only with a parsed id.
PeerId peer_argument(lua_State* L, i32 index, const char* function) {
    i32 type = lua_type(L, index);
    PeerId peer = 0;
    if ((type != LUA_TSTRING && type != LUA_TNUMBER) || !parse_peer_id(lua_tostring(L, index), peer))
        luaL_error(L, "%s: argument %d must be a peer id.", function, index);
    return peer;
}

f32 float_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "%s: argument %d must be a number.", function, index);
    return f32(lua_tonumber(L, index));
}

// Tests for a real string, because lua_tostring would otherwise convert a number in place on the
// stack. The returned text belongs to Lua and stays valid while the argument is on the stack.
const char* text_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "%s: argument %d must be a string.", function, index);
    return lua_tostring(L, index);
}

// The conversion to u32 wraps negative values, so -1 arrives as 0xFFFFFFFF; a caller with a
// narrower range has to check it.
u32 integer_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "%s: argument %d must be an integer.", function, index);
    return u32(lua_tointeger(L, index));
}

// The return value is the number of Lua results, so a binding can return it directly. Null gives
// no result, which a script reads as nil.
int push_text_or_nothing(lua_State* L, const char* text) {
    if (!text)
        return 0;
    lua_pushstring(L, text);
    return 1;
}

// Leaves one new table on the stack. After each push the table sits at -2, and lua_rawseti pops
// the value; C index 0 becomes Lua index 1.
void push_peer_id_array(lua_State* L, const PeerId* ids, u32 count) {
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        push_peer_id(L, ids[i]);
        lua_rawseti(L, -2, i32(i) + 1);
    }
}

// Never returns null: an object that script_object does not find as this kind raises the error
// instead.
void* live_object_argument(lua_State* L, i32 index, const char* kind, const char* function) {
    void* object = script_object(L, index, kind);
    if (!object)
        luaL_error(L, "%s: argument %d must be a live %s.", function, index, kind);
    return object;
}

// The synchronizer keeps a plain pointer to its world, which can outlast the world. The pointer is
// only handed to the host's world_live here, never dereferenced, and is cleared when the host no
// longer knows the world.
void forget_released_world(lua_State* L, Network& network) {
    GameSession* session = network.game_session();
    UnitSynchronizer* synchronizer = session ? session->unit_synchronizer() : nullptr;
    if (synchronizer && synchronizer->world() &&
        !network_script_host(L).world_live(synchronizer->world()))
        synchronizer->set_world(nullptr);
}

namespace {

// Ends the use of the synchronizer's world by a network step (world_script.h's calls do the same).
void end_world_use(lua_State* L, Network& network, World& world) {
    // A true result means the world is to be released now that this use has ended. The release
    // comes first, because forget_released_world clears the synchronizer's pointer only once the
    // host reports the world as gone. The world reference must not be used after this.
    if (world.end_script_call()) {
        network_script_host(L).release_world(world);
        forget_released_world(L, network);
    }
}

// Session and frame step.

int network_create_game_session(lua_State* L) {
    // No backend, no connection and a failed creation look the same to the script: no result.
    Network* network = script_network_with_backend(L);
    if (!network || !network->create_game_session())
        return 0;
    push_game_session(L, *network);
    return 1;
}

int network_shutdown_game_session(lua_State* L) {
    if (Network* network = script_network(L))
        network->shutdown_game_session();
    return 0;
}

int network_game_session(lua_State* L) {
    Network* network = script_network(L);
    if (!network || !network->game_session())
        return 0;
    push_game_session(L, *network);
    return 1;
}

// Until the network has a peer id other than its invalid one, the script gets nothing instead of a
// meaningless id.
int network_peer_id(lua_State* L) {
    Network* network = script_network_with_backend(L);
    if (!network || network->peer_id() == network->invalid_peer_id())
        return 0;
    push_peer_id(L, network->peer_id());
    return 1;
}

// Receive (and transmit) with the receiver at argument 2, referenced for the length of the step.
template <bool Transmit> int update_with_receiver(lua_State* L, const char* function) {
    // Both arguments are checked before the network is looked up, so a wrong call raises an error
    // even when there is no network.
    f32 dt = float_argument(L, 1, function);
    if (lua_isnoneornil(L, 2))
        return luaL_error(L, "%s: argument 2 must be a receiver.", function);
    Network* network = script_network(L);
    if (!network)
        return 0;
    // Has to run before the synchronizer's world is read below; otherwise begin_script_call could
    // be made on a world that is already gone.
    forget_released_world(L, *network);
    ScriptEventReceiver receiver(L, 2, function);
    RpcReceiver rpc = rpc_receiver(L, *network, receiver.reference());
    // Stands in for the script's event receiver when there is no game session. It is declared at
    // this level so that it lives through the whole step.
    EventReceiver none;
    const EventReceiver& events = network->game_session() ? receiver.events() : none;
    // The synchronizer spawns into its world during the step: a call on the world is under way.
    GameSession* session = network->game_session();
    // The pointer is taken once and kept for the end of the step. Received messages can run script
    // code that changes the session or the synchronizer's world, and the begin and end calls must
    // still reach the same world.
    World* world =
        session && session->unit_synchronizer() ? session->unit_synchronizer()->world() : nullptr;
    if (world)
        world->begin_script_call();
    // Transmit is a template constant, so each instantiation makes just one of these calls.
    if (Transmit)
        network->update(dt, rpc, events);
    else
        network->update_receive(dt, rpc, events);
    // Pairs with begin_script_call above and may release the world, so nothing after it touches
    // the world.
    if (world)
        end_world_use(L, *network, *world);
    return 0;
}

int network_update(lua_State* L) {
    return update_with_receiver<true>(L, "Network.update");
}

int network_update_receive(lua_State* L) {
    return update_with_receiver<false>(L, "Network.update_receive");
}

// The sending half on its own, for scripts that call update_receive and do their own work before
// sending. It runs no callbacks and so takes no receiver and needs no world bracket.
int network_update_transmit(lua_State* L) {
    if (Network* network = script_network(L))
        network->update_transmit();
    return 0;
}

// Always returns a boolean; without a network the answer is false.
int network_fatal_error(lua_State* L) {
    Network* network = script_network(L);
    lua_pushboolean(L, network && network->fatal_error());
    return 1;
}

int network_set_explicit_connections(lua_State* L) {
    if (Network* network = script_network(L))
        network->set_explicit_connections();
    return 0;
}

int network_write_dump_tag(lua_State* L) {
    text_argument(L, 1, "Network.write_dump_tag");
    return 0;
}

int network_log(lua_State*) {
    return 0;
}

// Connections. Each needs a backend: without one the call does nothing and returns nothing.

Connection* connection_for(lua_State* L) {
    // Null covers a missing network, backend or connection alike, so callers need a single test.
    Network* network = script_network_with_backend(L);
    return network ? network->connection() : nullptr;
}

// An endpoint_id of -1 means the peer has no endpoint and gives no result. Any other serial is
// true in a Lua condition, even 0, so scripts can use the result both as a number and as a yes or
// no.
int push_endpoint_serial(lua_State* L, Connection& connection, PeerId peer) {
    i32 serial = connection.endpoint_id(peer);
    if (serial == -1)
        return 0;
    lua_pushinteger(L, serial);
    return 1;
}

// The serial is looked up again after the creation, so a peer that still has no endpoint gives no
// result.
int network_create_connection(lua_State* L) {
    PeerId peer = peer_argument(L, 1, "Network.create_connection");
    Connection* connection = connection_for(L);
    if (!connection)
        return 0;
    connection->create_endpoint(peer);
    return push_endpoint_serial(L, *connection, peer);
}

int network_destroy_connection(lua_State* L) {
    PeerId peer = peer_argument(L, 1, "Network.destroy_connection");
    if (Connection* connection = connection_for(L))
        connection->destroy_endpoint(peer);
    return 0;
}

// Answers with the endpoint's serial rather than a boolean; a peer without an endpoint gives
// nothing.
int network_has_connection(lua_State* L) {
    PeerId peer = peer_argument(L, 1, "Network.has_connection");
    Connection* connection = connection_for(L);
    return connection ? push_endpoint_serial(L, *connection, peer) : 0;
}

int network_connections(lua_State* L) {
    Connection* connection = connection_for(L);
    if (!connection)
        return 0;
    Array<PeerId> peers(default_allocator());
    connection->peers(peers);
    lua_createtable(L, i32(peers.size()), 0);
    for (PeerId peer : peers) {
        push_peer_id(L, peer);
        // Appends: with the id on top, -2 is the table, and its length plus one is the next free
        // index. With two ids stored the third goes to index 3.
        lua_rawseti(L, -2, i32(lua_objlen(L, -2)) + 1);
    }
    return 1;
}

// Shared body of the one-peer queries. The member function is a template argument and its return
// type selects the Lua type pushed. The peer is passed on without testing for an endpoint, so the
// connection itself decides the answer for an unknown peer.
template <class Result, Result (Connection::*Query)(PeerId)>
int connection_query(lua_State* L, const char* function) {
    PeerId peer = peer_argument(L, 1, function);
    Connection* connection = connection_for(L);
    if (!connection)
        return 0;
    Result result = (connection->*Query)(peer);
    // A bool needs its own branch: pushed as a number, false would become 0, which Lua counts as
    // true.
    if constexpr (std::is_same_v<Result, bool>)
        lua_pushboolean(L, result);
    else if constexpr (std::is_same_v<Result, u32>)
        lua_pushinteger(L, lua_Integer(result));
    else
        lua_pushnumber(L, result);
    return 1;
}

int network_is_used(lua_State* L) {
    return connection_query<bool, &Connection::is_used>(L, "Network.is_used");
}

int network_is_broken(lua_State* L) {
    return connection_query<bool, &Connection::is_broken>(L, "Network.is_broken");
}

int network_ping(lua_State* L) {
    return connection_query<f32, &Connection::ping>(L, "Network.ping");
}

int network_packet_loss(lua_State* L) {
    return connection_query<f32, &Connection::packet_loss>(L, "Network.packet_loss");
}

int network_reliable_send_buffer_left(lua_State* L) {
    return connection_query<u32, &Connection::reliable_send_buffer_left>(
        L, "Network.reliable_send_buffer_left");
}

// All three rates are required and checked before the connection is looked up, so a call with one
// missing changes nothing.
int network_enable_qos(lua_State* L) {
    const char* function = "Network.enable_qos";
    f32 min_rate = float_argument(L, 1, function);
    f32 initial_rate = float_argument(L, 2, function);
    f32 total_rate = float_argument(L, 3, function);
    if (Connection* connection = connection_for(L))
        connection->enable_qos(min_rate, initial_rate, total_rate);
    return 0;
}

// One value of the settings: the defaults with one argument, one peer's endpoint with two (nothing
// when that peer has no endpoint).
template <f32 ConnectionSettings::*Value> int set_connection_setting(lua_State* L,
                                                                     const char* function) {
    f32 value = float_argument(L, 1, function);
    // An explicit nil counts as no peer, so set(value, nil) changes the defaults just as
    // set(value) does.
    bool for_peer = !lua_isnoneornil(L, 2);
    PeerId peer = for_peer ? peer_argument(L, 2, function) : 0;
    Connection* connection = connection_for(L);
    if (!connection)
        return 0;
    if (!for_peer) {
        // The setters take the whole settings record, so the current one is read, one member
        // replaced and the record written back. Starting from a fresh record would reset the other
        // settings.
        ConnectionSettings settings = connection->default_settings();
        settings.*Value = value;
        connection->set_default_settings(settings);
    } else if (connection->has_endpoint(peer)) {
        // Same read, change and write as for the defaults, but on this peer's own record;
        // has_endpoint must hold before its settings are asked for.
        ConnectionSettings settings = connection->endpoint_settings(peer);
        settings.*Value = value;
        connection->set_endpoint_settings(peer, settings);
    }
    return 0;
}

int network_set_resend_time(lua_State* L) {
    return set_connection_setting<&ConnectionSettings::resend_time>(L, "Network.set_resend_time");
}

// The script's number is stored unconverted in transmit_interval, so it acts as an interval
// between transmissions and not as a count per unit of time.
int network_set_max_transmit_rate(lua_State* L) {
    return set_connection_setting<&ConnectionSettings::transmit_interval>(
        L, "Network.set_max_transmit_rate");
}

int network_set_pong_timeout(lua_State* L) {
    return set_connection_setting<&ConnectionSettings::pong_timeout>(L,
                                                                     "Network.set_pong_timeout");
}

int network_set_ping_send_time(lua_State* L) {
    return set_connection_setting<&ConnectionSettings::ping_send_time>(
        L, "Network.set_ping_send_time");
}

int network_set_ping_resend_time(lua_State* L) {
    return set_connection_setting<&ConnectionSettings::ping_resend_time>(
        L, "Network.set_ping_resend_time");
}

// Configuration.

int network_config_hash(lua_State* L) {
    const char* name = text_argument(L, 1, "Network.config_hash");
    ResourceManager* resources = network_script_host(L).resource_manager();
    const NetworkConfig* config =
        resources ? resources->get<NetworkConfig>(IdHash64(name).id) : nullptr;
    if (!resource_present(config))
        return 0;
    char text[24];
    // Zero-padded to 16 digits, so hashes can be compared as strings: 0x2a becomes
    // "000000000000002a". As with peer ids, a Lua number could not hold all 64 bits.
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)config->hash());
    lua_pushstring(L, text);
    return 1;
}

// Leaves exactly one table on the stack on every path; callers rely on that when they store it
// with lua_rawseti or return it. Six slots fit the fullest kinds: the four common entries plus min
// and max, or element and max_size.
void push_type_table(lua_State* L, const NetworkFieldType& type) {
    lua_createtable(L, 0, 6);
    lua_pushinteger(L, type.kind);
    lua_setfield(L, -2, "type");
    switch (type.kind) {
    case field_int:
    case field_float:
    case field_vector3:
    case field_quaternion:
    case field_array:
        lua_pushinteger(L, type.bits);
        lua_setfield(L, -2, "bits");
        lua_pushnumber(L, type.tolerance);
        lua_setfield(L, -2, "tolerance");
        lua_pushboolean(L, type.interpolated != 0);
        lua_setfield(L, -2, "interpolated");
        break;
    // BOOL, STRING, RESOURCE_ID and UINT64 carry nothing but "type"; the table is already on the
    // stack, so returning here is complete.
    default:
        return;
    }
    // An INT type stores its minimum and bit count, and the maximum is derived: min -10 with 8
    // bits gives -10 + 255 = 245.
    if (type.kind == field_int) {
        lua_pushinteger(L, type.int_min());
        lua_setfield(L, -2, "min");
        // 64-bit arithmetic: min + 2^bits - 1 may leave the 32-bit range for wide types.
        lua_pushnumber(L, f64(type.int_min()) + f64((u64(1) << type.bits) - 1));
        lua_setfield(L, -2, "max");
    } else if (type.kind == field_float || type.kind == field_vector3) {
        lua_pushnumber(L, type.min());
        lua_setfield(L, -2, "min");
        lua_pushnumber(L, type.max());
        lua_setfield(L, -2, "max");
    } else if (type.kind == field_array) {
        // The element type is given as its zero-based index into the configuration's types, not as
        // a nested table.
        lua_pushinteger(L, type.element());
        lua_setfield(L, -2, "element");
        lua_pushinteger(L, type.max_size());
        lua_setfield(L, -2, "max_size");
    }
}

// Shared start of the info functions. The name is set before the network is looked up and a
// non-string raises an error. Null means there is no network, backend or configuration; unlike
// script_network_with_backend, a connection is not required.
const NetworkConfig* info_config(lua_State* L, const char* function, const char*& name) {
    name = text_argument(L, 1, function);
    Network* network = script_network(L);
    return network && network->backend() ? network->config() : nullptr;
}

int network_type_info(lua_State* L) {
    const char* name;
    const NetworkConfig* config = info_config(L, "Network.type_info", name);
    if (!config)
        return 0;
    u32 id = IdHash32(name).id;
    // Compares hashed names, since a type record keeps only the id. The types have no promised
    // order, so this walks them all until the first match.
    for (const NetworkFieldType& type : config->types) {
        if (type.id == id) {
            push_type_table(L, type);
            return 1;
        }
    }
    return 0;
}

int network_message_info(lua_State* L) {
    const char* name;
    const NetworkConfig* config = info_config(L, "Network.message_info", name);
    if (!config)
        return 0;
    for (const RpcMessageType& message : config->messages) {
        // Messages keep their name, so the text itself is compared. strcmp depends on the loader
        // having refused names without a terminator.
        if (std::strcmp(message.name, name) != 0)
            continue;
        lua_createtable(L, 0, 3);
        lua_pushboolean(L, message.reliable != 0);
        lua_setfield(L, -2, "reliable");
        // Priority is given only for unreliable messages; for a reliable one the key is absent and
        // reads as nil.
        if (!message.reliable) {
            lua_pushnumber(L, message.priority);
            lua_setfield(L, -2, "priority");
        }
        lua_createtable(L, i32(message.arguments.size()), 0);
        for (u32 i = 0; i < message.arguments.size(); ++i) {
            // The argument's type index is used without a bounds check because the loader has
            // already checked type indices.
            push_type_table(L, config->types[message.arguments[i]]);
            lua_rawseti(L, -2, i32(i) + 1);
        }
        lua_setfield(L, -2, "arguments");
        return 1;
    }
    return 0;
}

int network_object_info(lua_State* L) {
    const char* name;
    const NetworkConfig* config = info_config(L, "Network.object_info", name);
    if (!config)
        return 0;
    u32 id = IdHash32(name).id;
    for (u32 index = 0; index < config->object_types.size(); ++index) {
        const GameObjectType& object = config->object_types[index];
        if (object.id != id)
            continue;
        lua_createtable(L, 0, 4);
        // The zero-based position in object_types, unlike the one-based "fields" list below.
        lua_pushinteger(L, index);
        lua_setfield(L, -2, "index");
        lua_pushnumber(L, object.priority);
        lua_setfield(L, -2, "priority");
        lua_pushnumber(L, object.update_rate);
        lua_setfield(L, -2, "update_rate");
        lua_createtable(L, i32(object.field_count()), 0);
        for (u32 i = 0; i < object.field_count(); ++i) {
            // The field's type table stays on top of the stack while "id" is added to it, then
            // lua_rawseti moves it into the fields list.
            push_type_table(L, config->field_type(object, i));
            char text[12];
            // The configuration holds only the hash of a field's name, so scripts get it as
            // unpadded hexadecimal text. Eight digits and the terminator fit the 12 bytes.
            std::snprintf(text, sizeof text, "%x", object.field_ids[i]);
            lua_pushstring(L, text);
            lua_setfield(L, -2, "id");
            lua_rawseti(L, -2, i32(i) + 1);
        }
        lua_setfield(L, -2, "fields");
        return 1;
    }
    return 0;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

// Script name and C function for each entry of "Network". The host is attached to all of them at
// registration, since most reach it through their upvalue.
constexpr Binding network_functions[] = {
    {"create_game_session", network_create_game_session},
    {"shutdown_game_session", network_shutdown_game_session},
    {"game_session", network_game_session},
    {"peer_id", network_peer_id},
    {"update", network_update},
    {"update_receive", network_update_receive},
    {"update_transmit", network_update_transmit},
    {"fatal_error", network_fatal_error},
    {"set_explicit_connections", network_set_explicit_connections},
    {"write_dump_tag", network_write_dump_tag},
    {"log", network_log},
    {"create_connection", network_create_connection},
    {"destroy_connection", network_destroy_connection},
    {"has_connection", network_has_connection},
    {"connections", network_connections},
    {"is_used", network_is_used},
    {"is_broken", network_is_broken},
    {"ping", network_ping},
    {"packet_loss", network_packet_loss},
    {"reliable_send_buffer_left", network_reliable_send_buffer_left},
    {"enable_qos", network_enable_qos},
    {"set_resend_time", network_set_resend_time},
    {"set_max_transmit_rate", network_set_max_transmit_rate},
    {"set_pong_timeout", network_set_pong_timeout},
    {"set_ping_send_time", network_set_ping_send_time},
    {"set_ping_resend_time", network_set_ping_resend_time},
    {"config_hash", network_config_hash},
    {"type_info", network_type_info},
    {"message_info", network_message_info},
    {"object_info", network_object_info},
};
// Adding or removing a binding means changing this count too, so the script interface cannot
// change size unnoticed.
static_assert(std::size(network_functions) == 30);

struct Constant {
    const char* name;
    f64 value;
};

// The kind constants have the same values as the "type" entry that push_type_table writes, so a
// script can compare info.type with Network.INT. Changing FieldKind changes both together.
constexpr Constant network_constants[] = {
    {"BOOL", field_bool},         {"INT", field_int},
    {"FLOAT", field_float},       {"VECTOR3", field_vector3},
    {"QUATERNION", field_quaternion}, {"STRING", field_string},
    {"RESOURCE_ID", field_resource_id}, {"UINT64", field_uint64},
    {"ARRAY", field_array},       {"SILENT", 0},
    {"WARNINGS", 1},              {"MESSAGES", 2},
    {"SPEW", 3},
};

// Without a host the table still exists but stays empty, constants included. Functions bound to a
// null host would dereference it on their first call.
void register_network_table(LuaEnvironment& environment, NetworkScriptHost* host) {
    environment.register_table("Network");
    if (!host)
        return;
    for (const Binding& binding : network_functions)
        environment.register_function("Network", binding.name, binding.function, host);
    for (const Constant& constant : network_constants)
        environment.register_number_constant("Network", constant.name, constant.value);
}

} // namespace

// The host pointer is stored with the registered functions, so the host must stay valid for as
// long as scripts can call them. A null host is allowed.
void register_network_script_api(LuaEnvironment& environment, NetworkScriptHost* host) {
    register_network_table(environment, host);
    environment.register_table("RPC");
    // Unlike the Network functions, which look the network up on each call, this binds the network
    // that exists at registration. Without one the RPC table is left empty.
    if (host && host->network())
        register_rpc_index(environment, *host->network());
    register_game_session_table(environment, host);
    register_unit_synchronizer_table(environment, host);
}

} // namespace korvalin
