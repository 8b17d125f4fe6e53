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
struct JointDescription : JointTemplate {};

// Stands in until joints are built: the layer's joint and its constraint flags, which the world
// keeps current; no joint is made yet.
struct JointRecord {
    static constexpr u32 constraint_broken = 1;

    physx::Joint* joint = nullptr;
    u32 constraint_flags = 0;

    bool is_broken() const { return constraint_flags & constraint_broken; }
};

} // namespace korvalin
