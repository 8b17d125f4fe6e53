// The `Stats` and `Achievement` script tables.
// Not built yet: the registrar registers nothing and reports itself to the seam trace.
//
// Registered by register_steam_script_api on the main thread over its object from the
// services (null while the services lack it). Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamStats;

void register_stats_script_api(LuaEnvironment& environment, SteamStats* stats);

} // namespace korvalin
