// The gameplay AI script tables: Broadphase, Flock, NavigationMesh and AI (register_ai_script_api)
// and Swarm (register_swarm_script_api).
//
// Registered once per environment by the master registrar on the main thread. The AI registrar
// keeps the application, whose job dispatcher every new flock gets; the allocators are where the
// scripts' broadphases, flocks and boid blocks live. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// Each stands in until its tables are built: the tables exist and hold no functions.
void register_ai_script_api(LuaEnvironment& environment, Application* application,
                            Allocator& allocator);
void register_swarm_script_api(LuaEnvironment& environment, Allocator& allocator);

} // namespace korvalin
