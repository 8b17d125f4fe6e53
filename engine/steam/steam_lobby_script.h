// The SteamLobby table and the Network table's lobby functions (create_steam_lobby,
// join_steam_lobby, leave_steam_lobby and the STEAM_LOBBY_ type constants). Ids cross as "%llx"
// texts.
//
// A lobby is made only while a Steam backend (client or game server) is attached to the host's
// Network; otherwise the create and join functions return nothing. A SteamLobby value is trusted
// only while that Network still lists the lobby: one left, or destroyed with the backend, raises a
// Lua error naming the function, as do arguments of the wrong kind.
//
// Registered by the Steam network registrar (tests register it directly) on the main thread; the
// host must outlive the tables' use. Before the backend shuts down, forget_steam_lobby_objects
// clears the values of every Steam lobby and game-server join object it will destroy, so none is
// mistaken for one made later at the same address.
#pragma once

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;
class Network;
class NetworkScriptHost;

void register_steam_lobby_script_api(LuaEnvironment& environment, NetworkScriptHost* host);
void forget_steam_lobby_objects(lua_State* L, Network& network);

} // namespace korvalin
