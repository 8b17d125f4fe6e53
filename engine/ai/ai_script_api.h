// The gameplay AI script tables: Broadphase, Flock, AI and NavigationMesh, registered in that
// order by register_ai_script_api, and Swarm (register_swarm_script_api).
//
// Registered once per environment by the master registrar on the main thread. jobs is the
// application's job dispatcher, which every new flock runs its avoidance on (null: Flock()
// refuses); allocator is where the scripts' broadphases and flocks live, and both must outlive
// the tables' use. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class JobDispatcher;
class LuaEnvironment;

void register_ai_script_api(LuaEnvironment& environment, JobDispatcher* jobs, Allocator& allocator);
// allocator is where the scripts' boid blocks live (swarm_script.cpp).
void register_swarm_script_api(LuaEnvironment& environment, Allocator& allocator);

} // namespace korvalin
