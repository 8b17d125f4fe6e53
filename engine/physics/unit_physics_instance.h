// UnitPhysicsInstance: a unit's copy of its resource's serialised physics in one physics world:
// the per-unit collection (its actors, shapes and joints), read from a block of its own.
//
// Made by PhysicsWorld::create_unit_physics and released by destroy_unit_physics; the unit keeps
// the pointer between the two. Main thread only.
#pragma once

#include "physics/unit_physics_data.h"

namespace korvalin {

namespace physx {
class Collection;
class Joint;
class RigidActor;
} // namespace physx

struct UnitPhysicsInstance {
    physx::Collection* collection = nullptr;
    void* block = nullptr; // the bytes the collection was read from, owned, 128-byte aligned
    UnitPhysicsData data = {nullptr, 0};
};

// The layer objects of data actor a and of joint j: null past their counts.
physx::RigidActor* unit_physics_rigid_actor(const UnitPhysicsInstance* instance, u32 actor);
physx::Joint* unit_physics_joint_object(const UnitPhysicsInstance* instance, u32 joint);

} // namespace korvalin
