/*
 * Exposes the running game server to Lua as a table of functions that take the server object as
 * argument 1. Each function gets its server through server_argument, checks any further arguments
 * and then calls the matching server method. Most of them forward a single value; set_data accepts
 * a key or a whole table, and run_callbacks drains the server's event queue into script handlers.
 * server_live ties an object's validity to the backend the host's Network has at that moment.
 */
#include "steam/steam_game_server_script.h"

#include "foundation/memory/memory_globals.h"
#include "network/network.h"
#include "network/network_script_arguments.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "steam/steam_game_server.h"

#include <iterator>

namespace korvalin {
namespace {

constexpr const char* server_kind = "SteamGameServer";

// A backend of another type, or none, casts to null, which cannot equal the non-null object. The
// pointer is compared without being dereferenced, so one left from an earlier backend can be
// tested.
bool server_live(const void* object, const void* context) {
    auto* host = static_cast<NetworkScriptHost*>(const_cast<void*>(context));
    Network* network = host->network();
    return object && network && dynamic_cast<SteamGameServer*>(network->backend()) == object;
}

SteamGameServer& server_argument(lua_State* L, const char* function) {
    void* object = script_object(L, 1, server_kind);
    if (!object)
        luaL_error(L, "%s: argument 1 must be a live %s.", function, server_kind);
    return *static_cast<SteamGameServer*>(object);
}

int server_app_id(lua_State* L) {
    lua_pushinteger(L, server_argument(L, "SteamGameServer.app_id").app_id());
    return 1;
}

int server_set_game_tags(lua_State* L) {
    const char* function = "SteamGameServer.set_game_tags";
    SteamGameServer& server = server_argument(L, function);
    server.set_game_tags(text_argument(L, 2, function));
    return 0;
}

int server_set_map(lua_State* L) {
    const char* function = "SteamGameServer.set_map";
    SteamGameServer& server = server_argument(L, function);
    server.set_map(text_argument(L, 2, function));
    return 0;
}

int server_set_server_name(lua_State* L) {
    const char* function = "SteamGameServer.set_server_name";
    SteamGameServer& server = server_argument(L, function);
    server.set_server_name(text_argument(L, 2, function));
    return 0;
}

// The value's text form, or null (remove) for a value without one.
const char* text_form(lua_State* L, i32 index) {
    // Strings and numbers pass, so 3 becomes "3"; nil, a boolean, a table or a missing argument
    // gives null. lua_tostring converts a number in its stack slot, so the returned text lasts
    // only while that slot does.
    i32 type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, index) : nullptr;
}

int server_set_data(lua_State* L) {
    const char* function = "SteamGameServer.set_data";
    SteamGameServer& server = server_argument(L, function);
    // Two call forms: a key with its value, or a table whose pairs are set one by one. In the
    // table form a nil cannot be stored, so {mode = false} is the way to remove "mode".
    if (lua_type(L, 2) != LUA_TTABLE) {
        i32 key_type = lua_type(L, 2);
        if (key_type != LUA_TSTRING && key_type != LUA_TNUMBER)
            return luaL_error(L, "%s: argument 2 must be a key or a table.", function);
        // A number key is turned into text on the stack, where the value's text form stays.
        server.set_data(lua_tostring(L, 2), text_form(L, 3));
        return 0;
    }
    lua_pushnil(L);
    while (lua_next(L, 2)) {
        // Keys are copied before conversion so that lua_next still finds its place.
        lua_pushvalue(L, -2);
        // The stack now holds the original key, the value and the key's copy, so -1 is the copy
        // and -2 the value. Pairs whose key is neither string nor number are skipped without an
        // error.
        i32 key_type = lua_type(L, -1);
        if (key_type == LUA_TSTRING || key_type == LUA_TNUMBER)
            server.set_data(lua_tostring(L, -1), text_form(L, -2));
        // Drops the copy and the value and leaves the original key on top, where lua_next expects
        // it to find the following pair.
        lua_pop(L, 2);
    }
    return 0;
}

int server_data(lua_State* L) {
    const char* function = "SteamGameServer.data";
    SteamGameServer& server = server_argument(L, function);
    return push_text_or_nothing(L, server.data(text_argument(L, 2, function)));
}

int server_state(lua_State* L) {
    lua_pushinteger(L, server_argument(L, "SteamGameServer.state").state());
    return 1;
}

int server_set_score(lua_State* L) {
    const char* function = "SteamGameServer.set_score";
    SteamGameServer& server = server_argument(L, function);
    PeerId peer = peer_argument(L, 2, function);
    server.set_score(peer, i32(integer_argument(L, 3, function)));
    return 0;
}

int server_name(lua_State* L) {
    const char* function = "SteamGameServer.name";
    SteamGameServer& server = server_argument(L, function);
    lua_pushstring(L, server.member_name(peer_argument(L, 2, function)));
    return 1;
}

int server_remove_member(lua_State* L) {
    const char* function = "SteamGameServer.remove_member";
    SteamGameServer& server = server_argument(L, function);
    server.remove_member(peer_argument(L, 2, function));
    return 0;
}

// Hands every queued event to the handlers table as server_member_added, called like a method with
// the table itself and the new member's id. With two members waiting, the handler runs twice
// within this one call; with none, it does not run.
int server_run_callbacks(lua_State* L) {
    const char* function = "SteamGameServer.run_callbacks";
    SteamGameServer& server = server_argument(L, function);
    if (lua_type(L, 2) != LUA_TTABLE)
        return luaL_error(L, "%s: argument 2 must be a table of handlers.", function);
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    GameServerEvent event;
    // Each event leaves the queue before its handler runs, so a handler that calls run_callbacks
    // again gets the following events, not the same one.
    while (server.pop_event(event)) {
        i32 top = lua_gettop(L);
        lua_getfield(L, 2, "server_member_added");
        lua_pushvalue(L, 2);
        push_peer_id(L, event.peer);
        environment->pcall(L, false, 2, 0);
        // Resets the stack to its height before the event, whatever the call left there, so a long
        // queue does not make it grow.
        lua_settop(L, top);
    }
    return 0;
}

int server_members(lua_State* L) {
    SteamGameServer& server = server_argument(L, "SteamGameServer.members");
    // The server fills an array supplied by the caller, so the ids are gathered in a temporary one
    // before they are turned into a Lua array.
    Array<PeerId> members(default_allocator());
    server.members(members);
    push_peer_id_array(L, members.data(), members.size());
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding server_functions[] = {
    {"set_game_tags", server_set_game_tags},
    {"set_map", server_set_map},
    {"set_server_name", server_set_server_name},
    {"set_data", server_set_data},
    {"state", server_state},
    {"set_score", server_set_score},
    {"name", server_name},
    {"remove_member", server_remove_member},
    {"run_callbacks", server_run_callbacks},
    {"app_id", server_app_id},
    {"members", server_members},
    {"data", server_data},
};
// Keeps the table and its expected size in step: a new binding must raise this count as well.
static_assert(std::size(server_functions) == 12);

} // namespace

void register_steam_game_server_script_api(LuaEnvironment& environment, NetworkScriptHost* host) {
    environment.register_table(server_kind);
    if (!host)
        return;
    register_script_object_kind(environment, server_kind, server_live, host);
    for (const Binding& binding : server_functions)
        environment.register_function(server_kind, binding.name, binding.function, host);
    // A name's position is its value: CONNECTING 0, CONNECTED 1, DISCONNECTED 2. server_state
    // pushes the server's number unchanged, so this order has to match the server's own state
    // values.
    const char* states[] = {"CONNECTING", "CONNECTED", "DISCONNECTED"};
    for (u32 i = 0; i < 3; ++i)
        environment.register_number_constant(server_kind, states[i], i);
}

} // namespace korvalin
