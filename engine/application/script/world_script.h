// The World script table's functions for updating a world and reading its clocks, and for
// units: whether a unit can be spawned, spawning, destroying, counting and listing units, linking
// one unit under a node of another, and bringing one unit up to date at once. They are registered
// in their final form with the Application table, ahead of the rest of the World table. A time
// step left out (or nil) is the application's game time step; the real frame time is always the
// application's measured one.
//
// Registered by the script game during its boot, on the main thread; the functions run on the
// main thread inside Lua calls. Arguments are checked before they are read: a world argument must
// be a live world, a unit argument a live unit of that world, a name a string, a node index a
// node of its unit and a time step a number; anything else raises a Lua error that names the
// function. A unit that cannot be spawned (its resource and the type's default both absent)
// gives nil, and the World logs why. An error in an animation callback is reported as any script
// error is and the update goes on.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

void register_world_script_api(LuaEnvironment& environment, Application& application);

} // namespace korvalin
