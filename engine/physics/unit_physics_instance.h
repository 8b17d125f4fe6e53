// UnitPhysicsInstance: a unit's copy of its resource's serialised physics in one physics world.
//
// Made by PhysicsWorld::create_unit_physics and released by destroy_unit_physics; the unit keeps
// the pointer between the two. Main thread only.
#pragma once

#include "physics/unit_physics_data.h"

namespace korvalin {

namespace physx {
class Collection;
}

// Stands in until unit physics collections are built: what the world would keep; no collection
// is deserialised yet.
struct UnitPhysicsInstance {
    physx::Collection* collection = nullptr;
    void* block = nullptr; // the bytes the collection was read from, owned
    UnitPhysicsData data = {nullptr, 0};
};

} // namespace korvalin
