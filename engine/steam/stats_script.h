// The `Achievement` and `Stats` script tables: single achievements and stats are read and set
// straight through the services' user-stats interface; storing and resetting go through the
// SteamStats object, whose request numbers the script polls with `progress`.
//
// Registered by register_steam_script_api on the main thread; the object must outlive the
// tables' use. Without an object (stats unavailable) both tables stay empty. A function that
// finds no user-stats interface returns no value; a name that is not a string raises a Lua error
// naming the function.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamStats;

void register_stats_script_api(LuaEnvironment& environment, SteamStats* stats);

} // namespace korvalin
