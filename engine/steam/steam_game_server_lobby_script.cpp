/*
 * Exposes a joined game server to Lua as a table of functions that take the lobby object as
 * argument 1. Each function first passes through lobby_argument, which has the object looked up
 * under lobby_kind, then forwards to one lobby method and pushes its result. Registration ties the
 * kind to lobby_live, which decides from the host's current Network whether an object still
 * exists.
 */
#include "steam/steam_game_server_lobby_script.h"

#include "network/network.h"
#include "network/network_script_arguments.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "steam/steam_game_server_lobby.h"

#include <iterator>

namespace korvalin {
namespace {

constexpr const char* lobby_kind = "SteamGameServerLobby";

// The object is only compared, never dereferenced, so a pointer to a lobby already destroyed can
// be tested. The dynamic_cast skips other lobby types and yields the SteamGameServerLobby address;
// the void pointer must have been made from that same type, because lobby_argument casts it
// straight back.
bool lobby_live(const void* object, const void* context) {
    auto* host = static_cast<NetworkScriptHost*>(const_cast<void*>(context));
    Network* network = host->network();
    if (!object || !network)
        return false;
    for (NetworkLobby* lobby : network->lobbies()) {
        auto* joined = dynamic_cast<SteamGameServerLobby*>(lobby);
        if (joined && joined == object)
            return true;
    }
    return false;
}

SteamGameServerLobby& lobby_argument(lua_State* L, const char* function) {
    void* object = script_object(L, 1, lobby_kind);
    if (!object)
        luaL_error(L, "%s: argument 1 must be a live %s.", function, lobby_kind);
    // luaL_error does not return, so a null object never reaches this dereference.
    return *static_cast<SteamGameServerLobby*>(object);
}

int lobby_state(lua_State* L) {
    lua_pushinteger(L, lobby_argument(L, "SteamGameServerLobby.state").state());
    return 1;
}

int lobby_fail_reason(lua_State* L) {
    lua_pushinteger(L, lobby_argument(L, "SteamGameServerLobby.fail_reason").fail_reason());
    return 1;
}

int lobby_game_session_host(lua_State* L) {
    push_peer_id(L, lobby_argument(L, "SteamGameServerLobby.game_session_host").server_id());
    return 1;
}

int lobby_auto_update_data(lua_State* L) {
    lobby_argument(L, "SteamGameServerLobby.auto_update_data").auto_update_data();
    return 0;
}

int lobby_request_data(lua_State* L) {
    lobby_argument(L, "SteamGameServerLobby.request_data").request_data();
    return 0;
}

int lobby_game_description(lua_State* L) {
    lua_pushstring(L,
                   lobby_argument(L, "SteamGameServerLobby.game_description").game_description());
    return 1;
}

int lobby_server_name(lua_State* L) {
    lua_pushstring(L, lobby_argument(L, "SteamGameServerLobby.server_name").server_name());
    return 1;
}

int lobby_server_version(lua_State* L) {
    lua_pushstring(L, lobby_argument(L, "SteamGameServerLobby.server_version").server_version());
    return 1;
}

int lobby_members(lua_State* L) {
    const PodArray<PeerId>& members = lobby_argument(L, "SteamGameServerLobby.members").members();
    push_peer_id_array(L, members.data(), members.size());
    return 1;
}

int lobby_data(lua_State* L) {
    const char* function = "SteamGameServerLobby.data";
    // The lobby is checked before the key, so a dead lobby is the error reported even when
    // argument 2 is wrong too.
    SteamGameServerLobby& lobby = lobby_argument(L, function);
    return push_text_or_nothing(L, lobby.data(text_argument(L, 2, function)));
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding lobby_functions[] = {
    {"state", lobby_state},
    {"fail_reason", lobby_fail_reason},
    {"game_session_host", lobby_game_session_host},
    {"auto_update_data", lobby_auto_update_data},
    {"request_data", lobby_request_data},
    {"game_description", lobby_game_description},
    {"server_name", lobby_server_name},
    {"server_version", lobby_server_version},
    {"members", lobby_members},
    {"data", lobby_data},
};
// Adding or removing a binding needs this count changed with it, or the build stops.
static_assert(std::size(lobby_functions) == 10);

} // namespace

void register_steam_game_server_lobby_script_api(LuaEnvironment& environment,
                                                 NetworkScriptHost* host) {
    environment.register_table(lobby_kind);
    // Without a host the table exists but stays empty: a script can index it, yet finds neither
    // functions nor constants.
    if (!host)
        return;
    register_script_object_kind(environment, lobby_kind, lobby_live, host);
    for (const Binding& binding : lobby_functions)
        environment.register_function(lobby_kind, binding.name, binding.function, host);
    // State and fail reason share one table but are separate number ranges: 1 is JOINED when it
    // comes from state and TIMEOUT when it comes from fail_reason. The values repeat the lobby's
    // enums by hand and must change with them; a fail reason of 0, no failure, has no constant.
    const std::pair<const char*, u32> constants[] = {
        {"JOINING", 0}, {"JOINED", 1}, {"FAILED", 2}, {"TIMEOUT", 1}, {"SERVER_IS_FULL", 2}};
    for (const auto& [name, value] : constants)
        environment.register_number_constant(lobby_kind, name, value);
}

} // namespace korvalin
