/*
 * Exposes Steam lobbies to Lua as checked object values. A script creates or joins a lobby through
 * the Network table; the new object goes into the Network's lobby list and is pushed as a value
 * that counts as live while the list holds it. The lobby functions first turn argument 1 back into
 * a live object, then forward to it and convert the answer. Leaving a lobby, or shutting its
 * backend down, has to clear the script value before the object is freed, because liveness is
 * judged by address alone.
 */
#include "steam/steam_lobby_script.h"

#include "foundation/memory/memory_globals.h"
#include "network/network.h"
#include "network/network_script_arguments.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "steam/steam_backends.h"
#include "steam/steam_game_server_lobby.h"
#include "steam/steam_lobby.h"

#include <iterator>

namespace korvalin {
namespace {

// Serves both as the Lua table's name and as the kind under which values are pushed, looked up and
// cleared.
constexpr const char* lobby_kind = "SteamLobby";

// The Steam lobby in the host's Network's list that object is, if any.
SteamLobby* listed_lobby(Network* network, const void* object) {
    if (!object || !network)
        return nullptr;
    // The object is only compared by address and not dereferenced, so a pointer to a freed lobby
    // can be tested here. The cast comes first because the value was pushed as a SteamLobby
    // pointer, and the comparison must use that same address.
    for (NetworkLobby* lobby : network->lobbies()) {
        auto* steam = dynamic_cast<SteamLobby*>(lobby);
        if (steam && steam == object)
            return steam;
    }
    return nullptr;
}

// The liveness test registered for the lobby kind. Its context is the host given at registration,
// so the Network is looked up anew on each test.
bool lobby_live(const void* object, const void* context) {
    auto* host = static_cast<NetworkScriptHost*>(const_cast<void*>(context));
    return listed_lobby(host->network(), object) != nullptr;
}

SteamLobby& lobby_argument(lua_State* L, const char* function) {
    void* object = script_object(L, 1, lobby_kind);
    // luaL_error does not return, so the dereference below is reached only with a live object.
    if (!object)
        luaL_error(L, "%s: argument 1 must be a live %s.", function, lobby_kind);
    return *static_cast<SteamLobby*>(object);
}

// The Network when a Steam backend is attached to it.
Network* steam_network(lua_State* L) {
    Network* network = script_network(L);
    // A null transport is how a backend of another sort is told apart from a Steam one.
    return network && steam_backend_transport(network->backend()) ? network : nullptr;
}

int push_new_lobby(lua_State* L, Network& network, SteamLobby* lobby) {
    if (!lobby)
        return 0;
    // Listing comes before pushing, because lobby_live accepts only listed lobbies. One whose
    // service call was refused is listed and pushed too, and the script sees it as FAILED.
    network.add_lobby(lobby);
    push_script_object(L, lobby_kind, lobby);
    return 1;
}

// Network, lobby part.

int network_create_steam_lobby(lua_State* L) {
    const char* function = "Network.create_steam_lobby";
    // Arguments are read before the Network is checked, so a wrong one raises an error even when
    // no Steam backend is attached.
    u32 type = integer_argument(L, 1, function);
    u32 max_members = integer_argument(L, 2, function);
    Network* network = steam_network(L);
    if (!network)
        return 0;
    return push_new_lobby(L, *network, SteamLobby::create(network->allocator(), type, max_members));
}

int network_join_steam_lobby(lua_State* L) {
    // The lobby id arrives in the same text form as a peer id, so the peer reader serves for it.
    PeerId id = peer_argument(L, 1, "Network.join_steam_lobby");
    Network* network = steam_network(L);
    if (!network)
        return 0;
    return push_new_lobby(L, *network, SteamLobby::join(network->allocator(), id));
}

int network_leave_steam_lobby(lua_State* L) {
    SteamLobby& lobby = lobby_argument(L, "Network.leave_steam_lobby");
    // Dereferenced without a test: lobby_argument succeeded, and lobby_live requires the host to
    // have a Network.
    Network& network = *script_network(L);
    // The script value goes dead first, then the lobby leaves the list, and only then is it freed
    // with the allocator that made it. Freeing earlier would leave the list or a script value
    // pointing at released memory.
    clear_script_object(L, lobby_kind, &lobby);
    network.remove_lobby(&lobby);
    delete_object(network.allocator(), &lobby);
    return 0;
}

// SteamLobby.

int lobby_state(lua_State* L) {
    // The number matches the constants registered below, for example 2 for JOINED.
    lua_pushinteger(L, lobby_argument(L, "SteamLobby.state").state());
    return 1;
}

int lobby_id(lua_State* L) {
    push_peer_id(L, lobby_argument(L, "SteamLobby.id").id());
    return 1;
}

int lobby_set_data(lua_State* L) {
    const char* function = "SteamLobby.set_data";
    SteamLobby& lobby = lobby_argument(L, function);
    lobby.set_data(text_argument(L, 2, function), text_argument(L, 3, function));
    return 0;
}

int lobby_data(lua_State* L) {
    SteamLobby& lobby = lobby_argument(L, "SteamLobby.data");
    // A null answer, meaning an empty value, returns nothing to the script.
    return push_text_or_nothing(L, lobby.data(text_argument(L, 2, "SteamLobby.data")));
}

int lobby_set_member_data(lua_State* L) {
    const char* function = "SteamLobby.set_member_data";
    SteamLobby& lobby = lobby_argument(L, function);
    lobby.set_member_data(text_argument(L, 2, function), text_argument(L, 3, function));
    return 0;
}

int lobby_own_data(lua_State* L) {
    SteamLobby& lobby = lobby_argument(L, "SteamLobby.own_data");
    lua_pushstring(L, lobby.own_data(text_argument(L, 2, "SteamLobby.own_data")));
    return 1;
}

int lobby_member_data(lua_State* L) {
    const char* function = "SteamLobby.member_data";
    SteamLobby& lobby = lobby_argument(L, function);
    PeerId member = peer_argument(L, 2, function);
    lua_pushstring(L, lobby.member_data(member, text_argument(L, 3, function)));
    return 1;
}

int lobby_lobby_host(lua_State* L) {
    // A host of 0 is still pushed as an id here, unlike in lobby_game_session_host, which returns
    // nothing for 0.
    push_peer_id(L, lobby_argument(L, "SteamLobby.lobby_host").lobby_host());
    return 1;
}

int lobby_set_game_session_host(lua_State* L) {
    const char* function = "SteamLobby.set_game_session_host";
    SteamLobby& lobby = lobby_argument(L, function);
    // Leaving the argument out or passing nil stores 0, which clears the session host.
    lobby.set_game_session_host(lua_isnoneornil(L, 2) ? 0 : peer_argument(L, 2, function));
    return 0;
}

int lobby_game_session_host(lua_State* L) {
    PeerId host = lobby_argument(L, "SteamLobby.game_session_host").game_session_host();
    if (host == 0)
        return 0;
    push_peer_id(L, host);
    return 1;
}

int lobby_members(lua_State* L) {
    SteamLobby& lobby = lobby_argument(L, "SteamLobby.members");
    // A temporary list that only carries the ids to Lua; a lobby that is not joined gives an empty
    // array, not nil.
    Array<u64> members(default_allocator());
    lobby.members(members);
    push_peer_id_array(L, members.data(), members.size());
    return 1;
}

// One row for the registration loop: the Lua table, the name in it and the C function.
struct Binding {
    const char* table;
    const char* name;
    lua_CFunction function;
};

constexpr Binding lobby_functions[] = {
    {"Network", "create_steam_lobby", network_create_steam_lobby},
    {"Network", "join_steam_lobby", network_join_steam_lobby},
    {"Network", "leave_steam_lobby", network_leave_steam_lobby},
    {lobby_kind, "state", lobby_state},
    {lobby_kind, "set_data", lobby_set_data},
    {lobby_kind, "set_game_session_host", lobby_set_game_session_host},
    {lobby_kind, "game_session_host", lobby_game_session_host},
    {lobby_kind, "lobby_host", lobby_lobby_host},
    {lobby_kind, "data", lobby_data},
    {lobby_kind, "member_data", lobby_member_data},
    {lobby_kind, "own_data", lobby_own_data},
    {lobby_kind, "members", lobby_members},
    {lobby_kind, "set_member_data", lobby_set_member_data},
    {lobby_kind, "id", lobby_id},
};
// Guards the list against a lost or doubled row: 3 functions on Network and 11 on SteamLobby.
static_assert(std::size(lobby_functions) == 14);

} // namespace

void register_steam_lobby_script_api(LuaEnvironment& environment, NetworkScriptHost* host) {
    environment.register_table(lobby_kind);
    if (!host)
        return;
    register_script_object_kind(environment, lobby_kind, lobby_live, host);
    for (const Binding& binding : lobby_functions)
        environment.register_function(binding.table, binding.name, binding.function, host);
    // The position is the value, so the order must follow SteamLobby::Type: STEAM_LOBBY_PUBLIC
    // stands at index 2, as type_public does.
    const char* types[] = {"STEAM_LOBBY_PRIVATE", "STEAM_LOBBY_FRIENDS_ONLY", "STEAM_LOBBY_PUBLIC",
                           "STEAM_LOBBY_INVISIBLE"};
    for (u32 i = 0; i < 4; ++i)
        environment.register_number_constant("Network", types[i], i);
    // Likewise bound to the order of SteamLobby::State.
    const char* states[] = {"CREATING", "JOINING", "JOINED", "FAILED"};
    for (u32 i = 0; i < 4; ++i)
        environment.register_number_constant(lobby_kind, states[i], i);
}

// Must run while the listed objects still exist, since it walks the list and casts each entry.
// Lobbies and game server joins share that list but were pushed under different kinds, so each is
// cleared under its own.
void forget_steam_lobby_objects(lua_State* L, Network& network) {
    for (NetworkLobby* lobby : network.lobbies()) {
        if (auto* steam = dynamic_cast<SteamLobby*>(lobby))
            clear_script_object(L, lobby_kind, steam);
        else if (auto* joined = dynamic_cast<SteamGameServerLobby*>(lobby))
            clear_script_object(L, "SteamGameServerLobby", joined);
    }
}

} // namespace korvalin
