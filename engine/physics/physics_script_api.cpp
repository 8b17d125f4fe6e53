/*
 * Fills a new script environment with the physics tables, in a fixed order, and turns script
 * values back into physics worlds. One slot is left to a higher library through a process-wide
 * function pointer, which is read when an environment is registered.
 */
#include "physics/physics_script_api.h"

#include "physics/actor_script.h"
#include "physics/mover_script.h"
#include "physics/physics_world_script.h"
#include "physics/raycast_script.h"
#include "physics/vehicle_script.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"

namespace korvalin {

namespace {
// A later install replaces this pointer; environments registered earlier keep the table they were
// given.
VectorFieldScriptRegistrar vector_field_registrar = nullptr;
} // namespace

void install_vector_field_script_registrar(VectorFieldScriptRegistrar registrar) {
    vector_field_registrar = registrar;
}

void register_physics_script_api(LuaEnvironment& environment, Allocator& allocator) {
    register_physics_world_script_api(environment);
    register_raycast_script_api(environment, allocator);
    register_actor_script_api(environment);
    // The mover's table comes after the actor's.
    register_mover_script_api(environment);
    // The registrar runs instead of register_table, so it has to make the table itself.
    if (vector_field_registrar)
        vector_field_registrar(environment);
    else
        environment.register_table("VectorField");
    register_vehicle_script_api(environment);
}

PhysicsWorld* lua_physics_world(lua_State* L, int index) {
    // The cast checks nothing itself; it relies on script_object matching the "PhysicsWorld" type
    // name.
    return static_cast<PhysicsWorld*>(script_object(L, index, "PhysicsWorld"));
}

} // namespace korvalin
