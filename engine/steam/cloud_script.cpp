#include "steam/cloud_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_cloud_script_api(LuaEnvironment&, SteamCloud*) {
    seam_trace("register_cloud_script_api");
}

} // namespace korvalin
