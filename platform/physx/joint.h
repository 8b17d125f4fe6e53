// Joints: a constraint between two actors, or an actor and the world, each side holding the joint
// at a frame of its own. The spherical joint keeps the two frames' origins together and lets them
// turn freely, or within a cone about the first frame's x axis while its limit is enabled.
//
// In the collision library a joint is a point-to-point constraint, or a cone-twist constraint
// whose two swing spans are the cone's angles and whose twist is free while the limit is enabled.
// A side without a dynamic body (the world, a static actor) is held by an anchor body of the
// joint's own that stays where that side's frame is. A joint simulates while every actor it has
// is in one scene and one of them is dynamic; it leaves the simulation when one leaves the scene,
// and joins again when they are all back. A joint is its own constraint: RigidActor lists the
// joints attached to it.
//
// Breaking: a joint breaks in the step in which holding its actors together takes more than its
// break force (or break torque) over the step; a break force or torque of 0 breaks it in the next
// step. A broken joint stays broken and holds nothing; the scene reports it once
// (simulation_events.h, with the joint as the constraint's user pointer). When one of its actors
// is released the joint loses that side (it reads null) and counts as broken.
//
// Ownership: made by spherical_joint_create, released by release, or by the physics object's
// release when still alive then. Threads: main thread, while no step of its actors' scene runs
// (a running step is fetched first).
//
// Failure: a frame that is not finite with a unit rotation, a slot other than 0 or 1, two null
// actors or one actor on both sides, a negative or non-finite break force or limit value is refused
// as an invalid parameter; nothing changes (creation returns null).
#pragma once

#include "platform/physx/types.h"

#include <cfloat>

class btRigidBody;
class btTransform;
class btTypedConstraint;

namespace korvalin::physx {

class Physics;
class RigidActor;
class Scene;

enum ConstraintFlag : uint32_t {
    constraint_flag_broken = 1,
};

class Joint {
public:
    Joint(const Joint&) = delete;
    Joint& operator=(const Joint&) = delete;

    // Null for the world, or for an actor that was released.
    void actors(RigidActor*& actor0, RigidActor*& actor1) const;
    // Slot k's frame in actor k's frame; in world space for a null side.
    Transform local_pose(uint32_t slot) const { return frames_[slot & 1]; }
    void set_local_pose(uint32_t slot, const Transform& pose);

    void set_break_force(float force, float torque);
    void get_break_force(float& force, float& torque) const;

    uint32_t constraint_flags() const;
    bool is_broken() const { return (constraint_flags() & constraint_flag_broken) != 0; }

    void release();

    void* user_data = nullptr;

    // For the layer: the constraint while the joint has one (it is rebuilt when its kind changes),
    // and the scene it simulates in.
    btTypedConstraint* bullet_constraint() const { return constraint_; }
    Scene* scene() const { return scene_; }
    // After one of its actors entered or left a scene, moved (a static one) or changed its body
    // frame: the joint takes its place again.
    void actor_changed();
    // One of its actors is being released.
    void actor_released(RigidActor& actor);
    // The break impulse over a step of that length.
    float break_impulse(float step) const;

protected:
    Joint(Physics& physics, RigidActor* actor0, RigidActor* actor1, const Transform& frame0,
          const Transform& frame1);
    virtual ~Joint();
    // False when the collision objects cannot be had.
    bool build();
    // Makes the constraint anew for the joint's kind.
    void rebuild();
    virtual btTypedConstraint* make_constraint(btRigidBody& body0, btRigidBody& body1,
                                               const btTransform& frame0,
                                               const btTransform& frame1) const = 0;
    // Moves the frames of the constraint made by make_constraint.
    virtual void set_constraint_frames(const btTransform& frame0,
                                       const btTransform& frame1) const = 0;

private:
    friend class Physics;

    // The body holding side k and side k's frame in that body's frame.
    btRigidBody& side_body(uint32_t k) const;
    btTransform side_frame(uint32_t k) const;
    // The scene the joint should simulate in now, or null.
    Scene* wanted_scene() const;
    void leave_scene();
    void place();

    Physics* physics_;
    RigidActor* actors_[2];
    Transform frames_[2];
    btRigidBody* anchors_[2] = {nullptr, nullptr}; // for a side without a dynamic body
    btTypedConstraint* constraint_ = nullptr;
    Scene* scene_ = nullptr;
    float break_force_ = FLT_MAX;
    float break_torque_ = FLT_MAX;
    bool broken_ = false;
    // The physics object's list of live joints.
    Joint* previous_ = nullptr;
    Joint* next_ = nullptr;
};

// The cone a spherical joint's limit keeps the second frame's x axis in, about the first frame's:
// the half-angles about the y and z axes, in radians.
struct JointLimitCone {
    float y_angle = 1.5707964f;
    float z_angle = 1.5707964f;
    float contact_distance = 0.1f;
    float restitution = 0.0f;
    float spring = 0.0f;
    float damping = 0.0f;
};

enum SphericalJointFlag : uint32_t {
    spherical_joint_flag_limit_enabled = 2,
};

class SphericalJoint final : public Joint {
public:
    JointLimitCone limit_cone() const { return limit_; }
    void set_limit_cone(const JointLimitCone& limit);
    uint32_t spherical_joint_flags() const { return flags_; }
    void set_spherical_joint_flag(SphericalJointFlag flag, bool value);

private:
    friend SphericalJoint* spherical_joint_create(Physics&, RigidActor*, const Transform&,
                                                  RigidActor*, const Transform&);
    using Joint::Joint;
    bool limited() const { return flags_ & spherical_joint_flag_limit_enabled; }
    btTypedConstraint* make_constraint(btRigidBody& body0, btRigidBody& body1,
                                       const btTransform& frame0,
                                       const btTransform& frame1) const override;
    void set_constraint_frames(const btTransform& frame0, const btTransform& frame1) const override;

    JointLimitCone limit_;
    uint32_t flags_ = 0;
};

// A spherical joint between actor0 at frame0 and actor1 at frame1 (either actor null: the world,
// its frame in world space); null when refused or out of memory.
SphericalJoint* spherical_joint_create(Physics& physics, RigidActor* actor0,
                                       const Transform& frame0, RigidActor* actor1,
                                       const Transform& frame1);

} // namespace korvalin::physx
