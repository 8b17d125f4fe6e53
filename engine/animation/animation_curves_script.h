// The AnimationCurves script table, registered by the master registrar:
//
//   AnimationCurves(name) -> the loaded "animation_curves" resource of that name as a script
//     handle (script_handle.h), or nil
//   AnimationCurves.sample(curves, curve name, parameter name, time, [step]) -> each value of
//     the parameter at time, interpolated unless step is true: a float, vector2, vector3 or
//     four-float value as that many numbers, a matrix or quaternion as its temporary; nothing
//     for a curve or parameter the resource lacks
//
// Resources come from the environment's resource manager. Main thread only. A first argument of
// sample that is no handle of loaded curves (one whose curves were unloaded since included)
// raises a Lua error naming the function; nothing else fails.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

class LuaEnvironment;

void register_animation_curves_script_api(LuaEnvironment& environment);

// Pushes one value of the type from the floats at values[cursor] and advances cursor by its
// float count; the number of script values pushed (0 for a type outside 0 to 5).
i32 push_curve_value(lua_State* L, i32 type, const f32* values, u32& cursor);

} // namespace korvalin
