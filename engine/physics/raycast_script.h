// Scene queries from scripts: the "Raycast" table (cast, __gc) and the query functions of the
// "PhysicsWorld" table (make_raycast, overlap, immediate_overlap, immediate_raycast and the linear
// sphere, capsule and box sweeps).
//
// Synchronous queries return their results at once. Raycast.cast and PhysicsWorld.overlap hand the
// world a query with a callback; the world queues its result and the script's function runs from
// PhysicsWorld::deliver_query_results, through the environment's protected call (an error is
// reported and the request freed as usual). A Raycast's userdata is held by the registry while it
// has casts pending, so it lives until they are delivered. PhysicsWorld.overlap returns its
// request's script handle (script_handle.h), which no function reads back.
//
// Ownership: overlap requests and Raycast records come from the allocator given at registration,
// which must outlive the environment. Worlds are to be destroyed or delivered before
// release_script_raycasts; a world's delivery that comes later finds nothing to call.
//
// Argument 1 must be a live PhysicsWorld (lua_physics_world) or, for Raycast.cast, a Raycast;
// vectors, quaternions and matrices must be script temporaries; anything else raises a Lua error
// naming the function. Collision filter names the global physics properties do not hold give the
// default filter. Main thread only.
#pragma once

namespace korvalin {

class Allocator;
class LuaEnvironment;

// Registers the Raycast table and adds the query functions to the PhysicsWorld table; starts the
// list of pending overlap requests and forgets any shared result table of an earlier environment.
void register_raycast_script_api(LuaEnvironment& environment, Allocator& allocator);

// Script shutdown: frees the overlap requests still pending without calling Lua, and the Raycasts
// a script released while casts were pending; Raycasts still held by userdata are freed by their
// finalizers when the environment closes.
void release_script_raycasts();

} // namespace korvalin
