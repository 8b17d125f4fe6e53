// Joints a physics world makes between two actors, or an actor and the world: the description
// they are made from and the world's record of each.
//
// A description is plain data the caller owns. A record belongs to the world that made it until
// PhysicsWorld::destroy_joint. Main thread only, between steps.
#pragma once

#include "physics/unit_actor_template.h"

namespace korvalin {

namespace physx {
class Joint;
}

// A copy of a unit's joint template: the frames of a side without an actor are in world space,
// the others in their actor's space. Side k's x axis is frames[k], its y axis frames[2 + k] and
// its anchor frames[4 + k].
// A script may also give the joint a global anchor and axis (bit 0 and bit 1 of global_flags).
struct JointDescription : JointTemplate {
    static constexpr u32 global_anchor_set = 1;
    static constexpr u32 global_axis_set = 2;

    Vector3 global_anchor = {0, 0, 0};
    Vector3 global_axis = {0, 0, 0};
    u32 global_flags = 0;
};

// Stands in until joints are built: the layer's joint and its constraint flags, which the world
// keeps current; no joint is made yet.
struct JointRecord {
    static constexpr u32 constraint_broken = 1;

    physx::Joint* joint = nullptr;
    u32 constraint_flags = 0;

    bool is_broken() const { return constraint_flags & constraint_broken; }
};

} // namespace korvalin
