#include "animation/animation_curves_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_animation_curves_script_api(LuaEnvironment&, Application*) {
    seam_trace("register_animation_curves_script_api");
}

} // namespace korvalin
