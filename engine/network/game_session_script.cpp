// The GameSession table and the session events delivered to a script's receiver
// (network_script_api.h says what is accepted).
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "network/field_value_lua.h"
#include "network/network.h"
#include "network/network_script_arguments.h"
#include "network/rpc.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace korvalin {
namespace {

// Exposes the network's current game session to Lua and carries session events back into script
// methods. A typical function here builds a SessionCall, which turns argument 1 into the live
// session or raises a Lua error, then reads its other arguments, calls the session and pushes the
// results. Handles held by scripts store an address and a serial, and both must match the
// network's current session before it is used. Where an operation reports events, a
// ScriptEventReceiver anchors the script's receiver in the registry, and dispatch_script_event
// looks up the method named after the event and runs it in a protected call.
constexpr const char* session_kind = "GameSession";

// A GameSession value: a new one per call that hands a session out, so the session's serial
// tells a handle of an ended session from one of the next made at the same address.
struct SessionHandle {
    GameSession* session;
    u32 serial;
};

// What an event needs to find its way back: the Lua state and the registry reference of the
// receiver. Both are held by value, so the bytes stay usable wherever the EventReceiver is copied,
// but only while the ScriptEventReceiver that owns the reference exists.
struct EventContext {
    lua_State* L;
    i32 reference;
};
// The context is copied as raw bytes into the fixed buffer of EventReceiver, so a larger struct
// would write past its end.
static_assert(sizeof(EventContext) <= sizeof(EventReceiver::context));

// Method names looked up on the receiver, indexed by the value of GameSessionEvent. The order must
// follow that enum, otherwise an event calls the wrong method; a value past the end is dropped by
// dispatch_script_event.
const char* const event_names[] = {"game_object_created",       "game_object_destroyed",
                                   "game_object_migrated_to_me", "game_object_migrated_away",
                                   "game_object_sync_done",      "game_session_disconnect"};

// Argument readers of the GameSession functions: each names "GameSession.<function>".
struct SessionCall {
    SessionCall(lua_State* L, const char* name) : L(L), session(nullptr) {
        // The name is formatted before the session is looked up, because session_argument already
        // needs it for its error message. The buffer belongs to this object, so the pointer handed
        // to the argument readers is good for as long as the call object lives.
        std::snprintf(function, sizeof function, "GameSession.%s", name);
        session = &session_argument(L, 1, function);
        // Any operation may tell the synchronizer of objects that come or go.
        forget_released_world(L, *script_network(L));
    }
    const NetworkConfig& config() const { return *session->config(); }
    PeerId peer(i32 index) const { return peer_argument(L, index, function); }
    u32 object(i32 index) const {
        // The type is tested rather than the conversion, since lua_tonumber would also accept a
        // numeric string such as "12".
        if (lua_type(L, index) != LUA_TNUMBER)
            luaL_error(L, "%s: argument %d must be an object id.", function, index);
        lua_Number value = lua_tonumber(L, index);
        // Ids are 16 bits; anything else names no object and is passed on as such.
        return value >= 0 && value < 65536 ? u32(value) : no_game_object;
    }
    // The name is hashed and looked up in the session's configuration; an unknown one raises and
    // does not return. The reference must point into the configuration's object_types, because
    // create_game_object derives the type's index from its address.
    const GameObjectType& object_type(i32 index) const {
        const char* name = text_argument(L, index, function);
        const GameObjectType* type = config().find_object_type(IdHash32(name).id);
        if (!type)
            luaL_error(L, "%s: the network configuration has no object type '%s'.", function,
                       name);
        return *type;
    }
    // The field of the object's type named at index.
    u32 field(const GameObjectType& type, i32 index) const {
        const char* name = text_argument(L, index, function);
        // The index is signed here because a negative result means that the type has no such
        // field; the cast below is reached only with a valid one.
        i32 field = type.field_index(IdHash32(name).id);
        if (field < 0)
            luaL_error(L, "%s: the object type has no field '%s'.", function, name);
        return u32(field);
    }

    lua_State* L;
    GameSession* session;
    char function[64];
};

// Leaves one new array of peer ids on the stack. With others set, the own peer is left out. A
// negative synchronizing applies no filter, 1 keeps peers that are still synchronizing and 0 keeps
// those that are not.
void push_peers(lua_State* L, GameSession& session, bool others, i32 synchronizing) {
    lua_newtable(L);
    i32 count = 0;
    for (u32 i = 0; i < session.num_peers(); ++i) {
        PeerId peer = session.peer(i);
        if (others && peer == session.own_peer_id())
            continue;
        if (synchronizing >= 0 && session.is_synchronizing(peer) != (synchronizing == 1))
            continue;
        push_peer_id(L, peer);
        // The counter advances only for peers that pass the filters, so the array has no holes: if
        // the second of three peers is skipped, the others land at 1 and 2.
        lua_rawseti(L, -2, ++count);
    }
}

int session_make_game_session_host(lua_State* L) {
    // The temporary SessionCall lives until the end of the full expression, and its constructor
    // raises before the session is touched if argument 1 is not the live session. The one-line
    // functions below rely on the same order.
    SessionCall(L, "make_game_session_host").session->make_game_session_host();
    return 0;
}

int session_shutdown_game_session_host(lua_State* L) {
    SessionCall(L, "shutdown_game_session_host").session->shutdown_game_session_host();
    return 0;
}

int session_host_error(lua_State* L) {
    lua_pushboolean(L, SessionCall(L, "host_error").session->host_error());
    return 1;
}

int session_migrate_game_session_host(lua_State* L) {
    SessionCall(L, "migrate_game_session_host").session->migrate_game_session_host();
    return 0;
}

int session_force_migrate_game_session_host(lua_State* L) {
    SessionCall call(L, "force_migrate_game_session_host");
    call.session->force_migrate_game_session_host(call.peer(2));
    return 0;
}

int session_disconnect_from_host(lua_State* L) {
    SessionCall(L, "disconnect_from_host").session->disconnect_from_host();
    return 0;
}

int session_add_peer(lua_State* L) {
    SessionCall call(L, "add_peer");
    call.session->add_peer(call.peer(2));
    return 0;
}

int session_remove_peer(lua_State* L) {
    SessionCall call(L, "remove_peer");
    PeerId peer = call.peer(2);
    // Both arguments are read before begin_callbacks, so a Lua error from a bad one cannot skip
    // the matching end_callbacks. The receiver is destroyed when the function returns, after the
    // last event could have used its reference.
    ScriptEventReceiver receiver(L, 3, call.function);
    Network& network = *script_network(L);
    network.begin_callbacks();
    call.session->remove_peer(peer, receiver.events());
    network.end_callbacks();
    return 0;
}

int session_leave(lua_State* L) {
    SessionCall(L, "leave").session->leave();
    return 0;
}

int session_peers(lua_State* L) {
    push_peers(L, *SessionCall(L, "peers").session, false, -1);
    return 1;
}

int session_other_peers(lua_State* L) {
    push_peers(L, *SessionCall(L, "other_peers").session, true, -1);
    return 1;
}

int session_synchronizing_peers(lua_State* L) {
    push_peers(L, *SessionCall(L, "synchronizing_peers").session, true, 1);
    return 1;
}

int session_synchronized_peers(lua_State* L) {
    push_peers(L, *SessionCall(L, "synchronized_peers").session, true, 0);
    return 1;
}

int session_in_session(lua_State* L) {
    SessionCall call(L, "in_session");
    // A missing or nil peer selects the overload that asks about the session without naming a
    // peer.
    lua_pushboolean(L, lua_isnoneornil(L, 2) ? call.session->in_session()
                                             : call.session->in_session(call.peer(2)));
    return 1;
}

int session_game_session_host(lua_State* L) {
    push_peer_id(L, SessionCall(L, "game_session_host").session->game_session_host());
    return 1;
}

int session_broken_connection(lua_State* L) {
    PeerId peer;
    // There is room for one peer, so a call reports at most one. With none to report, the function
    // returns no value and peer is not read.
    if (SessionCall(L, "broken_connection").session->broken_connections(&peer, 1) == 0)
        return 0;
    push_peer_id(L, peer);
    return 1;
}

int session_wants_to_leave(lua_State* L) {
    PeerId peer;
    if (SessionCall(L, "wants_to_leave").session->peers_wanting_to_leave(&peer, 1) == 0)
        return 0;
    push_peer_id(L, peer);
    return 1;
}

int session_set_interpolation_lag_compensation(lua_State* L) {
    SessionCall call(L, "set_interpolation_lag_compensation");
    call.session->set_interpolation_lag_compensation(float_argument(L, 2, call.function));
    return 0;
}

int session_unit_synchronizer(lua_State* L) {
    // A light userdata is a bare pointer: Lua neither owns the synchronizer nor keeps it alive.
    lua_pushlightuserdata(L, SessionCall(L, "unit_synchronizer").session->unit_synchronizer());
    return 1;
}

int session_set_perfhud_pie_update_interval(lua_State*) {
    return 0;
}

// Game objects.

int session_create_game_object(lua_State* L) {
    // Builds the complete field storage first and hands it to the session in one call. Argument 3
    // may be a table from field names to values; if it is anything else, it is ignored and the
    // object starts with the defaults.
    SessionCall call(L, "create_game_object");
    const NetworkConfig& config = call.config();
    const GameObjectType& type = call.object_type(2);
    // Most types fit the stack buffer; a larger storage is assembled in temporary memory.
    constexpr u32 stack_size = 1024;
    alignas(16) u8 stack_storage[stack_size];
    ScopedTempAllocator temporary(thread_temp_pool());
    // A type of exactly 1024 bytes still uses the stack and one of 1025 bytes goes to temporary
    // memory. Both are aligned to 16 bytes, and both last only until this function returns.
    u8* storage = type.storage_size <= stack_size
                      ? stack_storage
                      : static_cast<u8*>(temporary.allocate(type.storage_size, 16).pointer);
    if (!storage)
        return luaL_error(L, "%s: no memory for an object of %u bytes.", call.function,
                          type.storage_size);
    // The defaults fill the whole storage before the table is read, so a field that the script
    // does not name keeps its default value.
    std::memcpy(storage, config.default_fields(type), type.storage_size);
    if (lua_istable(L, 3)) {
        lua_pushnil(L);
        while (lua_next(L, 3)) {
            // Checking the type first also protects the traversal: lua_tostring turns a number key
            // into a string in place, which would confuse the next lua_next.
            if (lua_type(L, -2) != LUA_TSTRING)
                return luaL_error(L, "%s: the keys of argument 3 must be field names.",
                                  call.function);
            u32 field = call.field(type, -2);
            char what[96];
            // Text for conversion errors, such as GameSession.create_game_object field 'health'. A
            // very long field name is cut to fit, which affects the message only.
            std::snprintf(what, sizeof what, "%s field '%s'", call.function, lua_tostring(L, -2));
            lua_to_field_value(storage + type.field_offset(field), config,
                               config.field_type(type, field), L, -1, what);
            // Removes the value but leaves the key, from which lua_next continues.
            lua_pop(L, 1);
        }
    }
    // The session takes the type as an index, found here as the distance of the reference from the
    // start of object_types.
    u32 id = call.session->create_game_object(u32(&type - config.object_types.data()), storage);
    if (id == no_game_object)
        return 0;
    lua_pushinteger(L, id);
    return 1;
}

int session_destroy_game_object(lua_State* L) {
    SessionCall call(L, "destroy_game_object");
    call.session->destroy_game_object(call.object(2));
    return 0;
}

int session_game_object_exists(lua_State* L) {
    SessionCall call(L, "game_object_exists");
    lua_pushboolean(L, call.session->game_object_exists(call.object(2)));
    return 1;
}

int session_game_object_type(lua_State* L) {
    SessionCall call(L, "game_object_type");
    u32 type = 0;
    // An id without storage gives no return value. Otherwise the result is the type's index in the
    // configuration's object_types, not its name or hash.
    if (!call.session->game_object_storage(call.object(2), &type))
        return 0;
    lua_pushinteger(L, type);
    return 1;
}

int session_game_object_is_type(lua_State* L) {
    SessionCall call(L, "game_object_is_type");
    u32 id = call.object(2);
    const char* name = text_argument(L, 3, call.function);
    u32 type = 0;
    // The index is used only after the storage lookup has succeeded and set it. The name is hashed
    // without being looked up, so an unknown type name gives false here, where create_game_object
    // would raise an error.
    bool is_type = call.session->game_object_storage(id, &type) &&
                   call.config().object_types[type].id == IdHash32(name).id;
    lua_pushboolean(L, is_type);
    return 1;
}

int session_game_object_field(lua_State* L) {
    SessionCall call(L, "game_object_field");
    u32 type_index = 0;
    const u8* storage = call.session->game_object_storage(call.object(2), &type_index);
    // A missing object ends the call before the field name is read, so a misspelt field is
    // reported only for an object that exists.
    if (!storage)
        return 0;
    const GameObjectType& type = call.config().object_types[type_index];
    u32 field = call.field(type, 3);
    field_value_to_lua(L, call.config(), call.config().field_type(type, field),
                       storage + type.field_offset(field));
    return 1;
}

int session_game_object_field_batched(lua_State* L) {
    SessionCall call(L, "game_object_field_batched");
    u32 id = call.object(2);
    u32 type_index = 0;
    const u8* storage = call.session->game_object_storage(id, &type_index);
    // With argument 3 true, an object that has not been updated gives nil just as a missing one
    // does. Without it, game_object_updated is not called at all.
    if (!storage || (lua_toboolean(L, 3) && !call.session->game_object_updated(id))) {
        lua_pushnil(L);
        return 1;
    }
    object_fields_to_lua(L, call.config(), call.config().object_types[type_index], storage);
    return 1;
}

int session_set_game_object_field(lua_State* L) {
    SessionCall call(L, "set_game_object_field");
    u32 id = call.object(2);
    u32 type_index = 0;
    // Setting a field of a missing object does nothing and raises no error; the field name and the
    // value are not even checked.
    if (!call.session->game_object_storage(id, &type_index))
        return 0;
    const NetworkConfig& config = call.config();
    const GameObjectType& type = config.object_types[type_index];
    u32 field = call.field(type, 3);
    const NetworkFieldType& field_type = config.field_type(type, field);
    // A value of up to 128 bytes is converted on the stack, a larger one in temporary memory.
    constexpr u32 stack_size = 128;
    alignas(16) u8 stack_value[stack_size];
    ScopedTempAllocator temporary(thread_temp_pool());
    u32 size = config.value_size(field_type);
    // A value of 128 bytes is still converted on the stack, one of 129 bytes in temporary memory.
    u8* value = size <= stack_size ? stack_value
                                   : static_cast<u8*>(temporary.allocate(size, 16).pointer);
    if (!value)
        return luaL_error(L, "%s: no memory for a value of %u bytes.", call.function, size);
    // Neither buffer starts out cleared, so bytes that the conversion leaves unwritten reach the
    // session as zero instead of leftover memory.
    std::memset(value, 0, size);
    char what[96];
    std::snprintf(what, sizeof what, "%s field '%s'", call.function, lua_tostring(L, 3));
    lua_to_field_value(value, config, field_type, L, 4, what);
    call.session->set_game_object_field(id, field, value);
    return 0;
}

int session_migrate_game_object(lua_State* L) {
    SessionCall call(L, "migrate_game_object");
    u32 id = call.object(2);
    PeerId owner = call.peer(3);
    // As in remove_peer, whatever can raise for a bad argument comes before begin_callbacks, and
    // the receiver outlives the events.
    ScriptEventReceiver receiver(L, 4, call.function);
    Network& network = *script_network(L);
    network.begin_callbacks();
    call.session->migrate_game_object(id, owner, receiver.events());
    network.end_callbacks();
    return 0;
}

int session_force_migrate_game_object(lua_State* L) {
    SessionCall call(L, "force_migrate_game_object");
    u32 id = call.object(2);
    call.session->force_migrate_game_object(id, call.peer(3));
    return 0;
}

int session_set_game_object_priority(lua_State* L) {
    SessionCall call(L, "set_game_object_priority");
    u32 id = call.object(2);
    PeerId peer = call.peer(3);
    call.session->set_game_object_priority(id, peer, float_argument(L, 4, call.function));
    return 0;
}

int session_game_object_owner(lua_State* L) {
    SessionCall call(L, "game_object_owner");
    push_peer_id(L, call.session->game_object_owner(call.object(2)));
    return 1;
}

int session_game_object_owned(lua_State* L) {
    SessionCall call(L, "game_object_owned");
    lua_pushboolean(L, call.session->game_object_owned(call.object(2)));
    return 1;
}

int session_objects_owned_by(lua_State* L) {
    SessionCall call(L, "objects_owned_by");
    // The owner is read before the temporary array is set up. The ids are gathered there first, so
    // the Lua table can be created at its final size; an owner without objects gives an empty
    // table.
    PeerId owner = call.peer(2);
    ScopedTempAllocator temporary(thread_temp_pool());
    PodArray<u32> objects(temporary);
    call.session->objects_owned_by(owner, objects);
    lua_createtable(L, i32(objects.size()), 0);
    for (u32 i = 0; i < objects.size(); ++i) {
        lua_pushinteger(L, objects[i]);
        lua_rawseti(L, -2, i32(i) + 1);
    }
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

// Pairs each script-visible name with its function; register_game_session_table walks this array,
// so a function missing from it cannot be reached from Lua.
constexpr Binding session_functions[] = {
    {"make_game_session_host", session_make_game_session_host},
    {"shutdown_game_session_host", session_shutdown_game_session_host},
    {"host_error", session_host_error},
    {"migrate_game_session_host", session_migrate_game_session_host},
    {"force_migrate_game_session_host", session_force_migrate_game_session_host},
    {"disconnect_from_host", session_disconnect_from_host},
    {"add_peer", session_add_peer},
    {"remove_peer", session_remove_peer},
    {"leave", session_leave},
    {"peers", session_peers},
    {"other_peers", session_other_peers},
    {"synchronizing_peers", session_synchronizing_peers},
    {"synchronized_peers", session_synchronized_peers},
    {"in_session", session_in_session},
    {"game_session_host", session_game_session_host},
    {"broken_connection", session_broken_connection},
    {"wants_to_leave", session_wants_to_leave},
    {"set_interpolation_lag_compensation", session_set_interpolation_lag_compensation},
    {"unit_synchronizer", session_unit_synchronizer},
    {"set_perfhud_pie_update_interval", session_set_perfhud_pie_update_interval},
    {"create_game_object", session_create_game_object},
    {"destroy_game_object", session_destroy_game_object},
    {"game_object_exists", session_game_object_exists},
    {"game_object_type", session_game_object_type},
    {"game_object_is_type", session_game_object_is_type},
    {"game_object_field", session_game_object_field},
    {"game_object_field_batched", session_game_object_field_batched},
    {"set_game_object_field", session_set_game_object_field},
    {"migrate_game_object", session_migrate_game_object},
    {"force_migrate_game_object", session_force_migrate_game_object},
    {"set_game_object_priority", session_set_game_object_priority},
    {"game_object_owner", session_game_object_owner},
    {"game_object_owned", session_game_object_owned},
    {"objects_owned_by", session_objects_owned_by},
};
// Adding or removing a binding stops the build until this count is changed as well.
static_assert(std::size(session_functions) == 34);

} // namespace

// Returns the network's current session if the argument is a handle to it and raises a Lua error
// otherwise, also when there is no network or no session.
GameSession& session_argument(lua_State* L, i32 index, const char* function) {
    Network* network = script_network(L);
    GameSession* live = network ? network->game_session() : nullptr;
    // Kind and size are checked before the bytes are read as a SessionHandle, so other userdata is
    // never misread as one.
    if (live && is_script_object(L, index, session_kind) &&
        lua_objlen(L, index) == sizeof(SessionHandle)) {
        SessionHandle handle;
        std::memcpy(&handle, lua_touserdata(L, index), sizeof handle);
        // The stored address is only compared, never dereferenced, so a handle of an ended session
        // is harmless to test. If that session had serial 4 and the next one has serial 5 at the
        // same address, the old handle is rejected.
        if (handle.session == live && handle.serial == network->game_session_serial())
            return *live;
    }
    luaL_error(L, "%s: argument %d must be a live game session.", function, index);
    // Not reached, since luaL_error does not return; it only satisfies the function's return type.
    return *live;
}

// Leaves one new userdata on the stack. Without a current session the handle holds a null address,
// which session_argument never accepts, because it requires a live session to match.
void push_game_session(lua_State* L, Network& network) {
    SessionHandle handle{network.game_session(), network.game_session_serial()};
    std::memcpy(lua_newuserdata(L, sizeof handle), &handle, sizeof handle);
    lua_pushstring(L, session_kind);
    // Fetches the metatable registered under the kind's name; it is what marks the userdata as a
    // GameSession.
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
}

ScriptEventReceiver::ScriptEventReceiver(lua_State* L, i32 index, const char* function) : L_(L) {
    // Only an absent or nil receiver is refused here. A value that cannot be indexed passes and
    // fails later, inside the protected call of an event.
    if (lua_isnoneornil(L, index))
        luaL_error(L, "%s: argument %d must be a receiver.", function, index);
    lua_pushvalue(L, index);
    // luaL_ref pops the copy pushed above, so the stack is as before. The registry entry keeps the
    // receiver from being collected until the destructor releases it.
    reference_ = luaL_ref(L, LUA_REGISTRYINDEX);
    events_.function = &dispatch_script_event;
    EventContext context{L, reference_};
    std::memcpy(events_.context, &context, sizeof context);
}

ScriptEventReceiver::~ScriptEventReceiver() {
    luaL_unref(L_, LUA_REGISTRYINDEX, reference_);
}

void dispatch_script_event(void* context_bytes, u32 object, GameSessionEvent event, PeerId peer) {
    EventContext context;
    // Copied out rather than cast, because the context arrives as plain bytes with no promise of
    // alignment for EventContext.
    std::memcpy(&context, context_bytes, sizeof context);
    if (u32(event) >= std::size(event_names))
        return;
    lua_State* L = context.L;
    i32 top = lua_gettop(L);
    // At most five values are pushed below: function, name, receiver, object and peer. If the
    // stack cannot grow, the event is dropped.
    if (!lua_checkstack(L, 6))
        return;
    // The lookup runs inside the protected call: a receiver that is no table, or whose __index
    // raises, must not unwind through the session.
    lua_pushcfunction(L, [](lua_State* S) -> int {
        lua_getfield(S, 2, lua_tostring(S, 1));
        // A receiver need not handle every event; one without the method is passed over silently.
        if (lua_isnil(S, -1))
            return 0;
        // Moves the method over the name, so it sits directly below the receiver. With an object
        // and a peer, the stack then holds four values and the method is called with three:
        // receiver, object, peer.
        lua_replace(S, 1);
        lua_call(S, lua_gettop(S) - 1, 0);
        return 0;
    });
    lua_pushstring(L, event_names[event]);
    lua_rawgeti(L, LUA_REGISTRYINDEX, context.reference);
    // Depends on the enum order: events up to game_object_migrated_away carry an object id, later
    // ones only the peer.
    if (event <= game_object_migrated_away)
        lua_pushinteger(L, object);
    push_peer_id(L, peer);
    // The argument count leaves out the function itself: five pushed values give four arguments,
    // and an event without an object gives three.
    LuaEnvironment::from_state(L)->pcall(L, false, lua_gettop(L) - top - 1, 0);
    // Restores the height found on entry, so nothing that the call leaves behind can pile up or
    // disturb the stack of the function that triggered the event.
    lua_settop(L, top);
}

void register_game_session_table(LuaEnvironment& environment, NetworkScriptHost* host) {
    // Runs even without a host, so the GameSession table is registered while the functions below
    // are left out. With a host, each function is registered together with that pointer, which
    // stays owned by the caller.
    environment.register_table(session_kind);
    if (!host)
        return;
    for (const Binding& binding : session_functions)
        environment.register_function(session_kind, binding.name, binding.function, host);
}

} // namespace korvalin
