// The Actor script table: scripts read and drive one actor of a physics world, which they hold
// by its handle (script_handle.h: from Unit.actor, query results, ActorBox.unbox).
//
// Argument 1 of every function must be the handle of a live actor, else (a destroyed actor's
// handle included) a Lua error names the function. Vectors, quaternions and matrices come and go as script temporaries
// (script_temporaries.h). Functions that need a dynamic body (mass, damping, velocities, sleep)
// return nothing and change nothing on a static actor; those that push a free body (impulses,
// added velocities, pushes) do nothing unless the actor is dynamic and not kinematic. A collision
// filter name the global physics properties do not hold leaves the actor as it was.
//
// register_actor_script_api registers the table's functions in their order with the ActorBox
// functions at their place (actor_box_script.h), then `shapes` and the geometry-type constants.
// Main thread only.
#pragma once

struct lua_State;

namespace korvalin {

class Actor;
class LuaEnvironment;

void register_actor_script_api(LuaEnvironment& environment);

// The live actor whose handle is at index of L's stack, or null for any other value (nothing is
// read through the value).
Actor* lua_actor(lua_State* L, int index);

} // namespace korvalin
