#include "animation/animation_curves_script.h"

#include "script/lua_environment.h"

namespace korvalin {

void register_animation_curves_script_api(LuaEnvironment& environment) {
    environment.register_table("AnimationCurves");
}

} // namespace korvalin
