// The pair filter of every physics world's scene: the filter shader, a pure function of two
// shapes' simulation filter words and attributes, and the filter callback it hands the pairs to
// that ask for it (bit 62 of mask_b, collision_filter.h).
//
// A pair whose collision filters do not match is suppressed. Otherwise it is kept with the pair
// flags: touch found, persists and lost (0x1C) when either shape is a trigger, else those and the
// contact points (0x11C), with resolve contacts (1) when both shapes have contact response (bit 62
// of mask_a); plus swept integration (512) when either is swept (bit 63 of mask_a). The callback
// answers a pair the same way; it keeps nothing.
//
// Both may run on the dispatcher's threads during a step: they read only their arguments.
#pragma once

#include "physics/collision_filter.h"
#include "platform/physx/filtering.h"

namespace korvalin {

// A shape's filter words from its shape template: the query words are the masks as they are; the
// simulation words carry contact response (unless template flag 4) and swept integration (flag
// 16) in mask_a and never the callback bit.
physx::FilterData shape_query_filter_data(const CollisionFilter& filter);
physx::FilterData shape_simulation_filter_data(const CollisionFilter& filter, u32 template_flags);

physx::FilterFlags physics_filter_shader(physx::FilterObjectAttributes attributes0,
                                         physx::FilterData data0,
                                         physx::FilterObjectAttributes attributes1,
                                         physx::FilterData data1, physx::PairFlags& pair_flags,
                                         const void* constant_block, u32 constant_block_size);

class PhysicsFilterCallback final : public physx::SimulationFilterCallback {
public:
    physx::FilterFlags pair_found(u32 pair_id, physx::FilterObjectAttributes attributes0,
                                  physx::FilterData data0, const physx::RigidActor* actor0,
                                  const physx::Shape* shape0,
                                  physx::FilterObjectAttributes attributes1,
                                  physx::FilterData data1, const physx::RigidActor* actor1,
                                  const physx::Shape* shape1,
                                  physx::PairFlags& pair_flags) override;
    void pair_lost(u32, physx::FilterObjectAttributes, physx::FilterData,
                   physx::FilterObjectAttributes, physx::FilterData, bool) override {}
};

} // namespace korvalin
