#include "ai/game/flock_visualizer.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_flock_visualizer_script_api(LuaEnvironment&, ScriptGame&) {
    seam_trace("register_flock_visualizer_script_api");
}

} // namespace korvalin
