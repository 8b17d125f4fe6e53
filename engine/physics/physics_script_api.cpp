#include "physics/physics_script_api.h"

#include "physics/actor_script.h"
#include "physics/mover_script.h"
#include "physics/vehicle_script.h"
#include "script/lua_environment.h"

namespace korvalin {

void register_physics_script_api(LuaEnvironment& environment, Application*, Allocator&) {
    for (const char* table : {"PhysicsWorld", "Raycast"})
        environment.register_table(table);
    register_actor_script_api(environment);
    // The mover's table comes after the actor's.
    register_mover_script_api(environment);
    for (const char* table : {"VectorField"})
        environment.register_table(table);
    register_vehicle_script_api(environment);
}

void release_script_raycasts() {}

} // namespace korvalin
