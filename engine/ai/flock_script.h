// The Flock script table: scripts make flocks (Flock()), add agents and paths, set goals, step
// the simulation and read each agent's position, rotation, speed, radius and cached neighbours
// back to place their units.
//
// A flock is a full userdata, with the table as metatable, holding the Flock (made from the
// allocator given here, with the job dispatcher given here) and the handle of its navigation
// mesh; __gc destroys the flock. The mesh is looked up through its handle at every call that
// uses it, so a mesh destroyed under a flock reads as none: the agents then keep to z = 0.
//
// Registered by register_ai_script_api on the main thread; the functions run on the main thread
// inside Lua calls. Arguments are checked before they are read: the flock must be one this table
// made and has not collected, agent and leader indices agents of it (removed ones included), a
// path index one of its paths, a neighbour slot 0 to 5, a mesh a live navigation mesh or nil, a
// position a Vector3; anything else raises a Lua error naming the function. Without a job
// dispatcher (a program with no thread pool) Flock() raises one too.
#pragma once

struct lua_State;

namespace korvalin {

class Allocator;
class Flock;
class JobDispatcher;
class LuaEnvironment;

void register_flock_script_api(LuaEnvironment& environment, JobDispatcher* jobs,
                               Allocator& allocator);
// The flock of a Flock userdata at index, its mesh looked up anew; null for any other value and
// for a collected flock.
Flock* flock_argument_or_null(lua_State* L, int index);

} // namespace korvalin
