// The Network, GameSession, RPC and UnitSynchronizer script tables, and the LAN lobby tables
// (the LAN functions of Network, LanClient, LanLobby, LanLobbyBrowser).
//
// Registered once per environment by the master registrar on the main thread, into the Network
// table that the game's extensions began (Network.mac_addresses). Nothing fails.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

// Stands in until the network sessions are built: Network, GameSession, RPC and
// UnitSynchronizer exist and hold no functions of their own.
void register_network_script_api(LuaEnvironment& environment, Application* application);
// Stands in until the LAN lobbies are built: LanClient, LanLobby and LanLobbyBrowser exist and
// hold no functions.
void register_lan_lobby_script_api(LuaEnvironment& environment, Application* application);

} // namespace korvalin
