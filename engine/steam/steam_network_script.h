// The Steam side of the Network table and the Steam networking tables: a script attaches a Steam
// client or a Steam game server as the Network's backend and shuts it down, joins and leaves game
// servers, browses lobbies through the client's lobby browser, and measures round trips with ping
// threads. One routine installs every Steam networking table in a fixed order: the Network's
// join and client functions, the lobby functions and SteamLobby (steam_lobby_script.h),
// SteamGameServerLobby (steam_game_server_lobby_script.h), SteamClient, SteamLobbyBrowser,
// SteamPingThread, the Network's server functions, SteamGameServer
// (steam_game_server_script.h).
//
// Network.init_steam_client (config name) -> SteamClient; Network.init_steam_server (config
// name, settings table: max_players, server_name, ip_address, spectator_port,
// authentication_port 8766, server_port 27015, query_port 27016, gamedir, game_description,
// password, map, server_version, dedicated) -> SteamGameServer; Network.shutdown_steam_client and
// shutdown_steam_server take either. Network.join_steam_server ("a.b.c.d:port" [, password] or
// "a.b.c.d", port [, password]; the port is the server's query port) -> SteamGameServerLobby, or
// nothing for an address in neither form or without a Steam backend; Network.leave_steam_server
// (join object) leaves it, and does nothing for one its backend's shutdown destroyed.
// SteamClient.lobby_browser (client) -> SteamLobbyBrowser. SteamLobbyBrowser: refresh,
// num_lobbies, lobby (index from 0) -> {name, id}, is_refreshing, clear_filters, add_filter (key,
// text or number, comparison), add_near_filter, add_slots_filter, add_distance_filter, data
// (index, key), with the comparison and distance constants. SteamPingThread (client or game
// server) -> a ping thread; add_peer, remove_peer, ping (-> seconds, 0 without a sample),
// destroy. Ids are "%llx" texts.
//
// Handles are checked before use, so a stale one raises a Lua error instead of touching freed
// memory: SteamClient and SteamGameServer values and the client's browser are trusted only while
// the Network still holds that backend (a shutdown leaves them, and the backend's lobbies and
// join objects, stale), a SteamPingThread value only until its destroy. An index outside the
// browser's list, or an argument of the wrong kind, raises a Lua error naming the function; so
// does init_steam_client or init_steam_server while a backend is attached or when the
// configuration is not loaded.
//
// The host is the network tables' (network_script_api.h) and must outlive the Lua state's use of
// the tables; ping threads come from the script allocator and are started through the process's
// thread registry (foundation/threads/thread_registry.h). Registered once per environment on the
// main thread, where every function runs. Without a host the tables exist and hold no functions.
#pragma once

namespace korvalin {

class Allocator;
class LuaEnvironment;
class NetworkScriptHost;

void register_steam_network_script_api(LuaEnvironment& environment, NetworkScriptHost* host,
                                       Allocator& script_allocator);
// Before the services shut down: ping threads the script left running stop, and a Steam backend
// the script left attached is shut down and freed.
void release_steam_network_script_objects();

} // namespace korvalin
