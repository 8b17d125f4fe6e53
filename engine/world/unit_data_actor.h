// Where a unit's named actor sits in its physics data, for the physics script table's joint
// breaking, which asks its World through the PhysicsOwnerSink (world_owners.h). Main thread;
// nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class PhysicsWorld;
class Unit;
struct UnitPhysicsInstance;

// The unit's physics world and instance and the named actor's index among the actors of its
// physics data; false for a name that is not one of those actors (an actor of a template, or no
// actor at all).
bool locate_unit_data_actor(const Unit& unit, u32 actor_name, PhysicsWorld*& world,
                            UnitPhysicsInstance*& instance, u32& data_actor);

} // namespace korvalin
