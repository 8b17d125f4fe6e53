// The physics library's script tables, registered into a new environment by the master
// registrar's boot on the main thread. Nothing fails.
#pragma once

struct lua_State;

namespace korvalin {

class Allocator;
class LuaEnvironment;
class PhysicsWorld;

// PhysicsWorld, Raycast, Actor, ActorBox, Mover, VectorField and Vehicle, in that order. The
// scripts' queries take their records from the allocator.
void register_physics_script_api(LuaEnvironment& environment, Allocator& allocator);

// Vector fields live in the particles library, above physics, so their table is registered
// through a registrar the particles library installs before the script tables are registered
// (main thread). Without one, "VectorField" exists and holds no functions. Null uninstalls.
using VectorFieldScriptRegistrar = void (*)(LuaEnvironment& environment);
void install_vector_field_script_registrar(VectorFieldScriptRegistrar registrar);

// The live physics world of the "PhysicsWorld" userdata at index of L's stack (World.physics_world
// makes them; the world library keeps their liveness check), or null for any other value.
PhysicsWorld* lua_physics_world(lua_State* L, int index);

} // namespace korvalin
