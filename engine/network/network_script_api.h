// The Network, GameSession, RPC and UnitSynchronizer script tables, and the LAN lobby tables
// (the LAN functions of Network, LanClient, LanLobby, LanLobbyBrowser).
//
// Registered once per environment on the main thread during the script boot, after the engine's
// own tables. Nothing fails.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

// Stands in until the network sessions are built: nothing is registered.
void register_network_script_api(LuaEnvironment& environment, Application* application);
// Stands in until the LAN lobbies are built: nothing is registered.
void register_lan_lobby_script_api(LuaEnvironment& environment, Application* application);

} // namespace korvalin
