#include "steam/stats_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_stats_script_api(LuaEnvironment&, SteamStats*) {
    seam_trace("register_stats_script_api");
}

} // namespace korvalin
