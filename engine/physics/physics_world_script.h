// The PhysicsWorld script table's functions that edit a world: kinematic switching, spawned
// spheres, boxes and planes and their destruction, debug drawing, gravity, the observer, wind from
// a vector field, waking the dynamic actors in a box and breaking joints. (Its queries are the
// raycast script's, raycast_script.h.)
//
// Argument 1 of every function must be a live "PhysicsWorld" userdata (lua_physics_world); actor
// arguments must be live actors of that world, vector fields live ones (both by their handles,
// script_handle.h), units live units, names strings; anything else raises a Lua error that names the function. A name the
// global physics properties do not hold (or no properties at all) gives the defaults a spawned
// body starts from (physics_properties.h). PhysicsWorld.destroy takes only the world's spawned
// bodies: the actors of units and levels stay with their owners.
//
// Main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LuaEnvironment;
class PhysicsWorld;
class Unit;
struct UnitPhysicsInstance;

// Registers the functions above into "PhysicsWorld", in the table's order.
void register_physics_world_script_api(LuaEnvironment& environment);

// Units are the world library's, above physics, so breaking joints between named actors of units
// finds them through a locator the world's owner installs before scripts run (main thread). It
// answers the physics world the unit lives in, its physics instance and the index of the named
// actor among the actors of its physics data; false when the unit has no such actor. Without a
// locator, joints between named unit actors are never found. Null uninstalls.
using UnitDataActorLocator = bool (*)(const Unit& unit, u32 actor_name, PhysicsWorld*& world,
                                      UnitPhysicsInstance*& instance, u32& data_actor);
void install_unit_data_actor_locator(UnitDataActorLocator locator);

} // namespace korvalin
