// The AnimationCurves script table, registered by the master registrar.
//
// Main thread, while the environment is being set up. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Stands in until animation curves are built: AnimationCurves exists and holds no functions.
void register_animation_curves_script_api(LuaEnvironment& environment);

} // namespace korvalin
