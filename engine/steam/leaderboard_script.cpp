#include "steam/leaderboard_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_leaderboard_script_api(LuaEnvironment&, SteamLeaderboards*) {
    seam_trace("register_leaderboard_script_api");
}

} // namespace korvalin
