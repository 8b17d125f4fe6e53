#include "script/game_script_extensions.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_game_script_extensions(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("register_game_script_extensions");
}

void shutdown_game_script_extensions() {
    seam_trace("shutdown_game_script_extensions");
}

} // namespace korvalin
