// UnitPhysicsCache: one per physics world; the shared parts of unit physics data, deserialised
// once per world and counted by use.
//
// Owned by its world; main thread only.
#pragma once

namespace korvalin {

class Allocator;
namespace physx {
class Physics;
class Scene;
} // namespace physx

// Stands in until unit physics collections are built: a cache that holds nothing.
class UnitPhysicsCache {
public:
    UnitPhysicsCache(Allocator& allocator, physx::Physics* physics, physx::Scene* scene)
        : allocator_(&allocator), physics_(physics), scene_(scene) {}

private:
    Allocator* allocator_;
    physx::Physics* physics_;
    physx::Scene* scene_;
};

} // namespace korvalin
