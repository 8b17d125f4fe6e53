#include "steam/steam_services.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void steam_init(ThreadRegistry&, BinaryConfigValue, const ApplicationOptions&) {
    seam_trace("steam_init");
}

void steam_update() {
    seam_trace("steam_update");
}

void steam_shutdown() {
    seam_trace("steam_shutdown");
}

void register_steam_script_api(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("register_steam_script_api");
}

} // namespace korvalin
