// The physics library's script tables, registered into a new environment by the master
// registrar's boot on the main thread. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// Registers the physics tables built so far (ActorBox); the others join as they are built.
void register_physics_script_api(LuaEnvironment& environment, Application* application,
                                 Allocator& allocator);

} // namespace korvalin
