/*
 * Exposes voice rooms and joined clients to Lua as C functions. Each call takes its services from
 * one shared context: rooms are looked up by hexadecimal id, and clients are unwrapped from script
 * objects that count as live only while SteamVoip lists them as joined. Calls that create or join
 * need a Steam transport and raise a Lua error without one. During an update, events flow the
 * other way: SteamVoip calls back into the script's table, and the results of room_member_added
 * are written into the event for SteamVoip to use.
 */
#include "steam/voice_script.h"

#include "foundation/text/id_hash.h"
#include "network/network.h"
#include "network/network_backend.h"
#include "network/network_script_api.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "sound/orvella_script.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_voip.h"
#include "steam/steam_voip_client.h"
#include "steam/steam_voip_room.h"

namespace korvalin {

namespace {

constexpr const char* client_kind = "SteamVoipClient";
constexpr const char* orvella_world_kind = "OrvellaWorld";

// Functions receive a pointer to this as their first upvalue and client_live receives it as its
// context, so both fields are read at call time. Changing them redirects functions that are
// already registered.
struct VoiceScriptContext {
    SteamVoip* voip = nullptr;
    NetworkScriptHost* host = nullptr;
};

// One program's tables are registered at a time.
VoiceScriptContext registered;

// Dereferences voip without a check. This holds because register_voice_script_api adds the
// functions only when it was given a SteamVoip.
SteamVoip& voip_of(lua_State* L) {
    return *static_cast<VoiceScriptContext*>(lua_touserdata(L, lua_upvalueindex(1)))->voip;
}

// Null when there is no host, when the host has no Network at the moment, or when the Network has
// no backend, so callers must check.
NetworkBackend* backend_of(lua_State* L) {
    auto* context = static_cast<VoiceScriptContext*>(lua_touserdata(L, lua_upvalueindex(1)));
    Network* network = context->host ? context->host->network() : nullptr;
    return network ? network->backend() : nullptr;
}

SteamP2PTransport* steam_transport_of(NetworkBackend* backend) {
    return backend ? dynamic_cast<SteamP2PTransport*>(backend->transport()) : nullptr;
}

// luaL_error does not return, so the dereference at the end is reached only with a backend whose
// transport is Steam's.
NetworkBackend& steam_backend(lua_State* L, const char* function) {
    NetworkBackend* backend = backend_of(L);
    if (!steam_transport_of(backend))
        luaL_error(L, "SteamVoip.%s: voice needs a Steam backend on the Network", function);
    return *backend;
}

// The type is tested first because lua_tostring also accepts numbers: the number 10 would become
// the text "10" and be parsed as hexadecimal, giving 16. Ids must therefore arrive as strings.
u64 id_argument(lua_State* L, i32 index, const char* function) {
    PeerId id = 0;
    if (lua_type(L, index) != LUA_TSTRING || !parse_peer_id(lua_tostring(L, index), id))
        luaL_error(L, "%s: argument %d must be an id in hexadecimal text", function, index);
    return id;
}

// The room is looked up again on each call, so a script holds only an id and never a pointer. An
// id kept after destroy_room raises an error here.
SteamVoipRoom& room_argument(lua_State* L, const char* function) {
    SteamVoipRoom* room = voip_of(L).room(id_argument(L, 1, function));
    if (!room)
        luaL_error(L, "%s: argument 1 must be the id of a room hosted here", function);
    return *room;
}

SteamVoipClient& client_argument(lua_State* L, const char* function) {
    auto* client = static_cast<SteamVoipClient*>(script_object(L, 1, client_kind));
    if (!client)
        luaL_error(L, "%s: argument 1 must be a joined SteamVoipClient", function);
    return *client;
}

int voip_create_room(lua_State* L) {
    NetworkBackend& backend = steam_backend(L, "create_room");
    push_peer_id(L, voip_of(L).create_room(steam_transport_of(&backend)));
    return 1;
}

int voip_destroy_room(lua_State* L) {
    voip_of(L).destroy_room(id_argument(L, 1, "SteamVoip.destroy_room"));
    return 0;
}

int voip_join_room(lua_State* L) {
    NetworkBackend& backend = steam_backend(L, "join_room");
    PeerId host = id_argument(L, 1, "SteamVoip.join_room");
    u64 room = id_argument(L, 2, "SteamVoip.join_room");
    // The local peer id comes from the backend, so a script names only the host and the room.
    SteamVoipClient* client =
        voip_of(L).join_room(steam_transport_of(&backend), backend.peer_id(), host, room);
    push_script_object(L, client_kind, client);
    return 1;
}

// The kind is checked apart from liveness. A wrong argument raises an error, while a client that
// was already left is of the right kind but unwraps to null, so leaving twice is harmless to the
// script.
int voip_leave_room(lua_State* L) {
    if (!is_script_object(L, 1, client_kind))
        return luaL_error(L, "SteamVoip.leave_room: argument 1 must be a SteamVoipClient");
    if (auto* client = static_cast<SteamVoipClient*>(script_object(L, 1, client_kind))) {
        voip_of(L).leave_room(client);
        clear_script_object(L, client_kind, client);
    }
    return 0;
}

struct ScriptEvents {
    lua_State* L;
    LuaEnvironment* environment;
    i32 table;
};

const char* event_function_name(VoipEventKind kind) {
    switch (kind) {
    case VoipEventKind::member_added:
        return "room_member_added";
    case VoipEventKind::member_removed:
        return "room_member_removed";
    case VoipEventKind::sound_event_triggered:
        return "orvella_event_triggered";
    }
    return "";
}

// The stack holds the callbacks table at top + 1, the function above it, then the arguments,
// starting with the table itself as the callback's self. A callback the script did not define is
// skipped and the event stays as it was.
void deliver_to_script(void* context, VoipEvent& event) {
    auto* events = static_cast<ScriptEvents*>(context);
    lua_State* L = events->L;
    i32 top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, events->table);
    lua_getfield(L, -1, event_function_name(event.kind));
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, top);
        return;
    }
    lua_pushvalue(L, top + 1);
    push_peer_id(L, event.room);
    push_peer_id(L, event.member);
    i32 arguments = 3;
    if (event.kind == VoipEventKind::sound_event_triggered) {
        // The cast to i32 comes before the conversion to a Lua number, so a playing id of
        // 0xFFFFFFFF reaches the script as -1.
        lua_pushnumber(L, lua_Number(i32(event.playing)));
        ++arguments;
    }
    LuaStack results = events->environment->pcall(L, false, arguments, LUA_MULTRET);
    // Only member_added takes results back. After a script error the event keeps the world, sound
    // event and source it came with.
    if (!results.error && event.kind == VoipEventKind::member_added) {
        i32 count = results.count();
        if (count >= 1)
            event.world =
                static_cast<OrvellaWorld*>(script_object(L, results.index(1), orvella_world_kind));
        if (count >= 2 && lua_type(L, results.index(2)) == LUA_TSTRING)
            event.sound_event = IdHash32(lua_tostring(L, results.index(2))).id;
        // A source is read only with a world, because read_sound_source needs one. It gets the
        // index of the third result even when the callback returned fewer.
        if (event.world)
            event.source = read_sound_source(L, *event.world, results.index(3));
    }
    // Drops the table and whatever the callback returned, so that several events in one update do
    // not pile up on the Lua stack.
    lua_settop(L, top);
}

// The order of the checks decides what a script sees: without a backend the call does nothing,
// even with a bad argument. With a backend a non-table raises an error, and only then does a
// transport other than Steam's end the call quietly.
int voip_update(lua_State* L) {
    SteamP2PTransport* transport = steam_transport_of(backend_of(L));
    if (!backend_of(L))
        return 0;
    if (!lua_istable(L, 1))
        return luaL_error(L, "SteamVoip.update: argument 1 must be a table of callbacks");
    if (!transport)
        return 0;
    // luaL_ref pops this copy and returns a registry key, through which deliver_to_script finds
    // the table whatever the stack holds by then.
    lua_pushvalue(L, 1);
    ScriptEvents events{L, LuaEnvironment::from_state(L), luaL_ref(L, LUA_REGISTRYINDEX)};
    VoipEventReceiver receiver;
    receiver.function = deliver_to_script;
    receiver.context = &events;
    // The events run scripts: what they end of the Network waits for the update to return.
    auto* context = static_cast<VoiceScriptContext*>(lua_touserdata(L, lua_upvalueindex(1)));
    // Kept in a local so that begin_callbacks and end_callbacks reach the same Network, even if a
    // callback changes what the host returns.
    Network* network = context->host ? context->host->network() : nullptr;
    if (network)
        network->begin_callbacks();
    voip_of(L).update(transport, receiver);
    if (network)
        network->end_callbacks();
    // Without this the registry would keep one more reference to the callbacks table after each
    // update.
    luaL_unref(L, LUA_REGISTRYINDEX, events.table);
    return 0;
}

int room_add_member(lua_State* L) {
    SteamVoipRoom& room = room_argument(L, "SteamVoipRoom.add_member");
    // The result is dropped: when the room is full the script gets no error and no return value.
    room.add_member(id_argument(L, 2, "SteamVoipRoom.add_member"));
    return 0;
}

int room_remove_member(lua_State* L) {
    SteamVoipRoom& room = room_argument(L, "SteamVoipRoom.remove_member");
    room.remove_member(id_argument(L, 2, "SteamVoipRoom.remove_member"));
    return 0;
}

int room_members(lua_State* L) {
    SteamVoipRoom& room = room_argument(L, "SteamVoipRoom.members");
    lua_createtable(L, i32(room.members().size()), 0);
    i32 n = 0;
    for (const VoipRoomMember& member : room.members()) {
        push_peer_id(L, member.id);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Returns nothing, which a script reads as nil, when all members are alive. The table is created
// at the first broken member, so a returned table is never empty.
int room_broken_members(lua_State* L) {
    SteamVoipRoom& room = room_argument(L, "SteamVoipRoom.broken_members");
    i32 n = 0;
    for (const VoipRoomMember& member : room.members()) {
        if (member.alive)
            continue;
        if (n == 0)
            lua_newtable(L);
        push_peer_id(L, member.id);
        lua_rawseti(L, -2, ++n);
    }
    return n == 0 ? 0 : 1;
}

int client_room_id(lua_State* L) {
    push_peer_id(L, client_argument(L, "SteamVoipClient.room_id").room_id());
    return 1;
}

int client_members(lua_State* L) {
    SteamVoipClient& client = client_argument(L, "SteamVoipClient.members");
    lua_createtable(L, i32(client.members().size()), 0);
    i32 n = 0;
    for (const VoipClientMember& member : client.members()) {
        push_peer_id(L, member.id);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// One body serves both directions. The flag follows Lua truth, so the number 0 turns the selection
// on and a missing argument turns it off. The member is optional: nil or none passes a null
// pointer in place of one id.
template <bool Out> int client_select(lua_State* L) {
    const char* function = Out ? "SteamVoipClient.select_out" : "SteamVoipClient.select_in";
    SteamVoipClient& client = client_argument(L, function);
    bool on = lua_toboolean(L, 2) != 0;
    PeerId member = 0;
    bool one = !lua_isnoneornil(L, 3);
    if (one)
        member = id_argument(L, 3, function);
    if (Out)
        client.select_out(on, one ? &member : nullptr);
    else
        client.select_in(on, one ? &member : nullptr);
    return 0;
}

int client_receiving(lua_State* L) {
    SteamVoipClient& client = client_argument(L, "SteamVoipClient.receiving");
    lua_pushboolean(L, client.receiving(id_argument(L, 2, "SteamVoipClient.receiving")));
    return 1;
}

// True when the client is no longer active, the inverse of what the client reports.
int client_broken_host(lua_State* L) {
    lua_pushboolean(L, !client_argument(L, "SteamVoipClient.broken_host").active());
    return 1;
}

// Decides whether a client's script object still unwraps. The pointer may be stale, so this code
// does not read through it and only asks SteamVoip whether it is joined.
bool client_live(const void* object, const void* context) {
    const auto* voice = static_cast<const VoiceScriptContext*>(context);
    return voice->voip && voice->voip->joined(static_cast<const SteamVoipClient*>(object));
}

struct Registration {
    const char* table;
    const char* name;
    lua_CFunction function;
};

constexpr Registration voice_functions[] = {
    {"SteamVoip", "create_room", voip_create_room},
    {"SteamVoip", "destroy_room", voip_destroy_room},
    {"SteamVoip", "join_room", voip_join_room},
    {"SteamVoip", "leave_room", voip_leave_room},
    {"SteamVoip", "update", voip_update},
    {"SteamVoipRoom", "add_member", room_add_member},
    {"SteamVoipRoom", "remove_member", room_remove_member},
    {"SteamVoipRoom", "members", room_members},
    {"SteamVoipRoom", "broken_members", room_broken_members},
    {client_kind, "room_id", client_room_id},
    {client_kind, "members", client_members},
    {client_kind, "select_out", client_select<true>},
    {client_kind, "select_in", client_select<false>},
    {client_kind, "receiving", client_receiving},
    {client_kind, "broken_host", client_broken_host},
};
static_assert(sizeof voice_functions / sizeof voice_functions[0] == 15,
              "five SteamVoip, four SteamVoipRoom and six SteamVoipClient functions");

} // namespace

// The context is filled before anything is registered with its address. Without a SteamVoip the
// tables and the client kind still exist, but the return below leaves them without functions.
void register_voice_script_api(LuaEnvironment& environment, SteamVoip* voip,
                               NetworkScriptHost* host) {
    registered.voip = voip;
    registered.host = host;
    environment.register_table("SteamVoip");
    environment.register_table("SteamVoipRoom");
    register_script_object_kind(environment, client_kind, client_live, &registered);
    if (!voip)
        return;
    for (const Registration& each : voice_functions)
        environment.register_function(each.table, each.name, each.function, &registered);
}

} // namespace korvalin
