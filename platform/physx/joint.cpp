/*
 * Ties two actors, or one actor and the world, together with a library constraint that can be
 * replaced while the joint lives on. Creation builds the anchors and the constraint, then
 * actor_changed() puts the constraint into the scene its actors share. Later changes of actors or
 * poses come back through place(), which refreshes anchors and frames, while a change that needs
 * another kind of constraint goes through rebuild(). The broken state is kept in the joint itself,
 * so it outlasts both the constraint and the stay in a scene.
 */
#include "platform/physx/joint.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>

namespace korvalin::physx {

namespace {

bool valid_amount(float value) {
    // NaN and infinity are refused; FLT_MAX passes, and break_impulse() reads it as no limit.
    return std::isfinite(value) && value >= 0.0f;
}

// A body of no mass that holds a side without a dynamic body where it is; never in a world.
btRigidBody* make_anchor() {
    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, nullptr);
    return new btRigidBody(info);
}

} // namespace

// Makes no constraint yet: make_constraint belongs to the derived class, which is not constructed
// at this point. build() must follow.
Joint::Joint(Physics& physics, RigidActor* actor0, RigidActor* actor1, const Transform& frame0,
             const Transform& frame1)
    : physics_(&physics), actors_{actor0, actor1}, frames_{frame0, frame1} {}

Joint::~Joint() {
    delete constraint_;
    delete anchors_[0];
    delete anchors_[1];
}

bool Joint::build() {
    for (uint32_t k = 0; k < 2; ++k) {
        // Both sides get an anchor, even one with a dynamic body: place() moves both without
        // asking, and side_body() falls back to the anchor once a side has lost its actor.
        anchors_[k] = make_anchor();
        if (actors_[k])
            actors_[k]->joints_.push_back(this);
    }
    rebuild();
    return constraint_ != nullptr;
}

void Joint::actors(RigidActor*& actor0, RigidActor*& actor1) const {
    actor0 = actors_[0];
    actor1 = actors_[1];
}

btRigidBody& Joint::side_body(uint32_t k) const {
    RigidActor* actor = actors_[k];
    if (actor && actor->is_rigid_dynamic())
        return *actor->as_rigid_dynamic()->bullet_body();
    return *anchors_[k];
}

btTransform Joint::side_frame(uint32_t k) const {
    RigidActor* actor = actors_[k];
    // A side without an actor has its anchor at the identity, so its frame is already in world
    // space. Otherwise the frame is made relative to the body frame: unrotated, a centre of mass
    // at (0, 1, 0) turns a joint frame at (0, 3, 0) into (0, 2, 0).
    btTransform frame = to_bullet(frames_[k]);
    if (!actor)
        return frame;
    // A dynamic body's frame is its centre of mass; a static actor's anchor sits at the actor's
    // pose.
    return to_bullet(actor->body_frame()).inverse() * frame;
}

void Joint::place() {
    for (uint32_t k = 0; k < 2; ++k) {
        RigidActor* actor = actors_[k];
        btTransform at = actor && !actor->is_rigid_dynamic() ? actor->object_->getWorldTransform()
                                                             : btTransform::getIdentity();
        anchors_[k]->setWorldTransform(at);
        anchors_[k]->setInterpolationWorldTransform(at);
    }
    if (constraint_)
        set_constraint_frames(side_frame(0), side_frame(1));
}

void Joint::rebuild() {
    // Remembered because leave_scene() clears scene_, and only a joint that was in a scene tries
    // to enter one again below.
    Scene* scene = scene_;
    // A joint that broke stays broken in its new constraint: leave_scene keeps that.
    leave_scene();
    delete constraint_;
    // Must be null before place(), which would otherwise hand frames to the old constraint. A
    // changed flag may already make set_constraint_frames expect the other constraint type.
    constraint_ = nullptr;
    place();
    constraint_ = make_constraint(side_body(0), side_body(1), side_frame(0), side_frame(1));
    if (constraint_)
        constraint_->setUserConstraintPtr(this);
    if (scene)
        actor_changed();
}

// The scene the constraint belongs in: every actor present must be in that same scene and at least
// one must be dynamic. A dynamic actor tied to the world gives its own scene; two static actors,
// or actors in two scenes, give null.
Scene* Joint::wanted_scene() const {
    if (broken_ || !constraint_)
        return nullptr;
    Scene* scene = nullptr;
    bool dynamic = false;
    for (RigidActor* actor : actors_) {
        if (!actor)
            continue;
        if (!actor->scene() || (scene && actor->scene() != scene))
            return nullptr;
        scene = actor->scene();
        dynamic = dynamic || actor->is_rigid_dynamic();
    }
    return dynamic ? scene : nullptr;
}

void Joint::leave_scene() {
    if (!scene_)
        return;
    // Only a constraint in a scene is broken by a step; out of it, the joint must still read as
    // broken (and stay out when its actors come back).
    broken_ = broken_ || !constraint_->isEnabled();
    scene_->remove_constraint(*constraint_);
    scene_ = nullptr;
}

void Joint::actor_changed() {
    // Done even when the scene stays the same, so that a moved static actor or a changed body
    // frame reaches the constraint.
    place();
    Scene* wanted = wanted_scene();
    if (wanted == scene_)
        return;
    leave_scene();
    if (!wanted)
        return;
    wanted->add_constraint(*constraint_);
    scene_ = wanted;
}

void Joint::actor_released(RigidActor& actor) {
    // The constraint leaves the scene while the actor's body still exists. The side is then
    // cleared so that release() does not touch a dead actor, and the joint counts as broken for
    // good.
    leave_scene();
    for (RigidActor*& side : actors_) {
        if (side == &actor)
            side = nullptr;
    }
    broken_ = true;
}

void Joint::set_local_pose(uint32_t slot, const Transform& pose) {
    for (RigidActor* actor : actors_) {
        if (actor)
            actor->wait_for_running_step();
    }
    if (slot > 1 || !is_valid(pose)) {
        report_error(error_invalid_parameter, "Joint::set_local_pose: invalid slot or pose");
        return;
    }
    // Relative to the side's actor, or to the world when that side has none.
    frames_[slot] = pose;
    place();
}

void Joint::set_break_force(float force, float torque) {
    if (!valid_amount(force) || !valid_amount(torque)) {
        report_error(error_invalid_parameter, "Joint::set_break_force: invalid force or torque");
        return;
    }
    // Stored only once both values have passed, so a refused call leaves the old limits in force.
    break_force_ = force;
    break_torque_ = torque;
}

void Joint::get_break_force(float& force, float& torque) const {
    force = break_force_;
    torque = break_torque_;
}

float Joint::break_impulse(float step) const {
    // The library compares one impulse per constraint, so the smaller of force and torque decides,
    // turned into an impulse over the step. Force 600 and torque 200 at a step of 1/60 give about
    // 3.33.
    float least = break_force_ < break_torque_ ? break_force_ : break_torque_;
    if (least >= FLT_MAX)
        return SIMD_INFINITY;
    return least * step;
}

uint32_t Joint::constraint_flags() const {
    // A running step may break the joint while it is read.
    for (RigidActor* actor : actors_) {
        if (actor)
            actor->wait_for_running_step();
    }
    // In a scene, a break shows as a disabled constraint; leave_scene() copies that into broken_,
    // which answers from then on.
    bool broken = broken_ || (constraint_ && scene_ && !constraint_->isEnabled());
    return broken ? uint32_t(constraint_flag_broken) : 0u;
}

void Joint::release() {
    for (RigidActor* actor : actors_) {
        if (actor)
            actor->wait_for_running_step();
    }
    // The order matters: out of the scene first, then off the actors' lists and the physics
    // object's, so that nothing still refers to the joint when it is destroyed. The destructor is
    // called by hand because the memory came from allocate().
    leave_scene();
    for (RigidActor* actor : actors_) {
        if (actor)
            actor->joints_.remove(this);
    }
    physics_->forget_joint(*this);
    this->~Joint();
    deallocate(this);
}

void SphericalJoint::set_limit_cone(const JointLimitCone& limit) {
    if (!valid_amount(limit.y_angle) || !valid_amount(limit.z_angle) ||
        !std::isfinite(limit.contact_distance) || !valid_amount(limit.restitution) ||
        !valid_amount(limit.spring) || !valid_amount(limit.damping)) {
        report_error(error_invalid_parameter, "SphericalJoint::set_limit_cone: invalid limit");
        return;
    }
    limit_ = limit;
    // Without a cone the limit is only stored; make_constraint reads it when a later rebuild needs
    // one.
    if (limited())
        rebuild();
}

void SphericalJoint::set_spherical_joint_flag(SphericalJointFlag flag, bool value) {
    uint32_t flags = value ? flags_ | flag : flags_ & ~uint32_t(flag);
    if (flags == flags_)
        return;
    flags_ = flags;
    // The flags can decide which library constraint is used, and one kind cannot be turned into
    // the other in place.
    rebuild();
}

btTypedConstraint* SphericalJoint::make_constraint(btRigidBody& body0, btRigidBody& body1,
                                                   const btTransform& frame0,
                                                   const btTransform& frame1) const {
    if (!limited())
        return new btPoint2PointConstraint(body0, body1, frame0.getOrigin(), frame1.getOrigin());
    // The cone is about the frames' x axes, which is the library's twist axis; the twist is free.
    auto* cone = new btConeTwistConstraint(body0, body1, frame0, frame1);
    // The library takes the swing about z first, then the one about y.
    cone->setLimit(limit_.z_angle, limit_.y_angle, BT_LARGE_FLOAT);
    return cone;
}

void SphericalJoint::set_constraint_frames(const btTransform& frame0,
                                           const btTransform& frame1) const {
    btTypedConstraint* constraint = bullet_constraint();
    // The casts hold only while limited() answers as it did when the constraint was made, which is
    // why a flag change rebuilds at once.
    if (limited()) {
        static_cast<btConeTwistConstraint*>(constraint)->setFrames(frame0, frame1);
        return;
    }
    auto* point = static_cast<btPoint2PointConstraint*>(constraint);
    point->setPivotA(frame0.getOrigin());
    point->setPivotB(frame1.getOrigin());
}

SphericalJoint* spherical_joint_create(Physics& physics, RigidActor* actor0,
                                       const Transform& frame0, RigidActor* actor1,
                                       const Transform& frame1) {
    // One side may be null and is then fixed to the world. Two nulls are refused, and so is the
    // same actor twice.
    if (!is_valid(frame0) || !is_valid(frame1) || (!actor0 && !actor1) || actor0 == actor1) {
        report_error(error_invalid_parameter,
                     "spherical_joint_create: invalid frame, or no two distinct sides");
        return nullptr;
    }
    // Building adds the joint to the actors' lists and reads their poses, so a running step must
    // end first.
    for (RigidActor* actor : {actor0, actor1}) {
        if (actor)
            actor->wait_for_running_step();
    }
    void* memory = allocate(sizeof(SphericalJoint), "SphericalJoint");
    if (!memory)
        return nullptr;
    auto* joint = new (memory) SphericalJoint(physics, actor0, actor1, frame0, frame1);
    // Before build(), so that release() can undo everything the same way when building fails.
    physics.remember_joint(*joint);
    if (!joint->build()) {
        joint->release();
        return nullptr;
    }
    // build() leaves the joint outside any scene; this call lets it join the one its actors are
    // already in.
    joint->actor_changed();
    return joint;
}

} // namespace korvalin::physx
