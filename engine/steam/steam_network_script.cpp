#include "steam/steam_network_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_steam_network_script_api(LuaEnvironment&) {
    seam_trace("register_steam_network_script_api");
}

} // namespace korvalin
