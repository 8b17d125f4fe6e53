// Joints a physics world makes between two actors, or an actor and the world: the description
// they are made from and the world's record of each.
//
// A description is plain data the caller owns. A record belongs to the world that made it until
// PhysicsWorld::destroy_joint, or until the world is destroyed, which frees every record still
// made. Main thread only; reading a record waits for a running step.
#pragma once

#include "physics/unit_actor_template.h"

#include <cstring>

namespace korvalin {

namespace physx {
class Joint;
}

// A copy of a unit's joint template: the frames of a side without an actor are in world space,
// the others in their actor's space. Side k's x axis is frames[k], its y axis frames[2 + k] and
// its anchor frames[4 + k]. Type 0 (spherical) is the one kind a world makes; its first parameter
// word is the cone angle of its limit (radians; no_cone_limit: none).
// A script may also give the joint a global anchor and axis (bit 0 and bit 1 of global_flags);
// the physics world does not read them.
struct JointDescription : JointTemplate {
    static constexpr u32 global_anchor_set = 1;
    static constexpr u32 global_axis_set = 2;
    static constexpr f32 no_cone_limit = -3.4028235e38f;

    JointDescription() { set_cone_angle(no_cone_limit); }

    f32 cone_angle() const {
        f32 angle;
        std::memcpy(&angle, &parameters[0], sizeof angle);
        return angle;
    }
    void set_cone_angle(f32 angle) { std::memcpy(&parameters[0], &angle, sizeof angle); }

    Vector3 global_anchor = {0, 0, 0};
    Vector3 global_axis = {0, 0, 0};
    u32 global_flags = 0;
};

// The layer's joint, whose user data points back at the record, and its constraint flags, which
// the world keeps current: broken (bit 0) once the joint broke in a step or lost one of its
// actors.
struct JointRecord {
    static constexpr u32 constraint_broken = 1;

    physx::Joint* joint = nullptr;
    u32 constraint_flags = 0;

    // Waits for a running step of the joint's scene, as every read of the layer does: the step
    // may break the joint, and the flags learn of it only when the step is fetched.
    bool is_broken() const;
};

} // namespace korvalin
