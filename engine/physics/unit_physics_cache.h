// UnitPhysicsCache: one per physics world; the shared parts of unit physics data (materials and
// meshes), read once per world and counted by use. The key of a shared part is the address of its
// bytes inside the loaded resource, so every unit of one loaded resource shares one entry.
//
// Owned by its world and destroyed with it (entries still in use are then left to the layer's
// teardown). Main thread only. Failure: acquire returns null when the shared part cannot be read
// or the memory cannot be had; nothing is kept then.
#pragma once

#include "foundation/containers/hash_map.h"
#include "physics/unit_physics_data.h"

namespace korvalin {

class Allocator;
namespace physx {
class Collection;
class Physics;
class Scene;
class UserReferences;
} // namespace physx

class UnitPhysicsCache {
public:
    UnitPhysicsCache(Allocator& allocator, physx::Physics* physics, physx::Scene* scene);
    ~UnitPhysicsCache();
    UnitPhysicsCache(const UnitPhysicsCache&) = delete;
    UnitPhysicsCache& operator=(const UnitPhysicsCache&) = delete;

    // The shared part's objects, as user references for the per-unit part. The first use reads
    // the part, adds it to the scene and applies the material overrides from the global physics
    // properties.
    const physx::UserReferences* acquire(const UnitPhysicsData& data);
    // The last release of a part releases its objects.
    void release(const UnitPhysicsData& data);

    // Users of the part's entry (0 when it has none).
    u32 use_count(const UnitPhysicsData& data) const;

    struct Shared {
        physx::Collection* collection;
        void* block;
        physx::UserReferences* references;
    };

private:
    void free_entry(const Shared& entry);

    Allocator* allocator_;
    physx::Physics* physics_;
    physx::Scene* scene_;
    HashMap<u64, u32> use_counts_;
    HashMap<u64, Shared> shared_;
};

// Copies size bytes into a new 128-byte aligned block of allocator; null without memory.
void* copy_unit_physics_block(Allocator& allocator, const UnitPhysicsData& part);

} // namespace korvalin
