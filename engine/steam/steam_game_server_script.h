// The SteamGameServer table: a script's game server's listing (map, name, tags, key/value data,
// members' scores), its members and state, and the events of new members handed to a handlers
// table. Ids cross as "%llx" texts.
//
// A SteamGameServer value is trusted only while that server is the host's Network's backend; one
// shut down raises a Lua error naming the function, as do arguments of the wrong kind.
//
// Registered by the Steam network registrar (tests register it directly) on the main thread; the
// host must outlive the table's use.
#pragma once

namespace korvalin {

class LuaEnvironment;
class NetworkScriptHost;

void register_steam_game_server_script_api(LuaEnvironment& environment, NetworkScriptHost* host);

} // namespace korvalin
