// Mover: the script table of a unit's mover. Scripts get a mover from Unit.mover or
// Unit.set_mover as its handle (script_handle.h), which stops naming it once the unit lets that
// mover go.
//
//   unit(m)                  the owning unit, or nil
//   position(m), set_position(m, p)   the feet; setting drops the pushes waiting for the move
//   move(m, offset, delta_time, min_slide?)
//   collides_down(m), collides_up(m), collides_sides(m)   of the last move
//   standing_frames(m), flying_frames(m)                   consecutive moves on / off ground
//   actor_colliding_down(m)  the actor under the mover, or nothing
//   set_collision_filter(m, name)  an unknown name is logged and changes nothing
//   max_slope_angle(m), set_max_slope_angle(m, radians)
//   step_height(m), set_step_height(m, h), radius(m)
//   standing(m)              logged as deprecated; collides_down
//
// Argument 1 must be the handle of a live mover (script_handle.h); anything else, a destroyed
// mover's handle included, raises a Lua error naming the function. Vectors arrive and leave as script temporaries. Main thread only.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_mover_script_api(LuaEnvironment& environment);

} // namespace korvalin
