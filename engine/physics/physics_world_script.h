// The PhysicsWorld script table's functions that edit a world: kinematic switching, spawned
// spheres, boxes and planes and their destruction, debug drawing, gravity, the observer, wind from
// a vector field, waking the dynamic actors in a box and breaking joints. (Its queries are the
// raycast script's, raycast_script.h.)
//
// Argument 1 of every function must be a live "PhysicsWorld" userdata (lua_physics_world); actor
// arguments must be live actors of that world, vector fields and units light userdata of their
// kind, names strings; anything else raises a Lua error that names the function. A name the
// global physics properties do not hold (or no properties at all) gives the defaults a spawned
// body starts from (physics_properties.h). PhysicsWorld.destroy takes only the world's spawned
// bodies: the actors of units and levels stay with their owners.
//
// Main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LuaEnvironment;
class PhysicsWorld;

// Registers the functions above into "PhysicsWorld", in the table's order.
void register_physics_world_script_api(LuaEnvironment& environment);

} // namespace korvalin
