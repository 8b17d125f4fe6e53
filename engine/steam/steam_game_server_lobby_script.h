// The SteamGameServerLobby table: a join object's state and fail reason, the server's id, its
// member list, description texts and rules. Ids cross as "%llx" texts.
//
// A SteamGameServerLobby value is trusted only while the host's Network still lists that join
// object; one left, or destroyed with the backend, raises a Lua error naming the function
// (forget_steam_lobby_objects of steam_lobby_script.h clears them before a backend shuts down).
//
// Registered by the Steam network registrar (tests register it directly) on the main thread; the
// host must outlive the table's use.
#pragma once

namespace korvalin {

class LuaEnvironment;
class NetworkScriptHost;

void register_steam_game_server_lobby_script_api(LuaEnvironment& environment,
                                                 NetworkScriptHost* host);

} // namespace korvalin
