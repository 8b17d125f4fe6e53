/*
 * Makes the physics layer's objects from checked arguments and takes them down again. A refused
 * argument is reported and gives null; scenes and actors are constructed first and then built, and
 * one whose build fails is released on the spot. Actors and joints sit on two doubly linked lists,
 * with the heads in Physics and the links inside the objects. Physics::release keeps releasing the
 * head of the joint list, then of the actor list, until both are empty, and only then removes the
 * collision callbacks and frees itself.
 */
#include "platform/physx/physics.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/collision_callbacks.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/height_field.h"
#include "platform/physx/joint.h"
#include "platform/physx/material.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/triangle_mesh.h"

#include <new>

namespace korvalin::physx {

Physics* create_base_physics(uint32_t version, Foundation& foundation, const TolerancesScale& scale,
                             bool, ProfileZoneManager*) {
    if (version != physics_version || !scale.is_valid()) {
        report_error(error_invalid_parameter, "create_base_physics: wrong version or scale");
        return nullptr;
    }
    Physics* physics = create<Physics>("Physics", foundation, scale);
    if (physics)
        install_collision_callbacks();
    return physics;
}

void register_height_fields(Physics& physics) {
    physics.height_fields_ = true;
}

// Live scenes are only reported and the teardown goes on. Each loop ends only because releasing
// the head unlinks it, as RigidActor::release does through forget_actor.
void Physics::release() {
    if (live_scenes_.load() != 0)
        report_error(error_invalid_operation, "Physics::release: scenes are still alive");
    while (joints_)
        joints_->release();
    while (actors_)
        actors_->release();
    remove_collision_callbacks();
    this->~Physics();
    deallocate(this);
}

Scene* Physics::create_scene(const SceneDesc& description) {
    if (!description.is_valid()) {
        report_error(error_invalid_parameter, "create_scene: invalid description");
        return nullptr;
    }
    Scene* scene = create<Scene>("Scene", *this, description);
    if (!scene)
        return nullptr;
    // Counted before build, so a scene that fails to build is released in the same counted state
    // as a finished one.
    live_scenes_.fetch_add(1);
    if (!scene->build()) {
        scene->release();
        return nullptr;
    }
    return scene;
}

Material* Physics::create_material(float static_friction, float dynamic_friction,
                                   float restitution) {
    if (!Material::valid(static_friction, dynamic_friction, restitution)) {
        report_error(error_invalid_parameter, "create_material: invalid friction or restitution");
        return nullptr;
    }
    return create<Material>("Material", static_friction, dynamic_friction, restitution);
}

TriangleMesh* Physics::create_triangle_mesh(InputStream& stream) {
    return TriangleMesh::read(stream);
}

ConvexMesh* Physics::create_convex_mesh(InputStream& stream) {
    return ConvexMesh::read(stream);
}

RigidStatic* Physics::create_rigid_static(const Transform& pose) {
    if (!is_valid(pose)) {
        report_error(error_invalid_parameter, "create_rigid_static: invalid pose");
        return nullptr;
    }
    void* memory = allocate(sizeof(RigidStatic), "RigidStatic");
    if (!memory)
        return nullptr;
    auto* actor = new (memory) RigidStatic(*this);
    // Listed before build because a failed build ends in release and so in forget_actor. For an
    // unlisted actor with null links that would set actors_ to null and lose the whole list.
    remember_actor(*actor);
    if (!actor->build(pose)) {
        actor->release();
        return nullptr;
    }
    return actor;
}

RigidDynamic* Physics::create_rigid_dynamic(const Transform& pose) {
    if (!is_valid(pose)) {
        report_error(error_invalid_parameter, "create_rigid_dynamic: invalid pose");
        return nullptr;
    }
    void* memory = allocate(sizeof(RigidDynamic), "RigidDynamic");
    if (!memory)
        return nullptr;
    auto* actor = new (memory) RigidDynamic(*this);
    remember_actor(*actor);
    if (!actor->build(pose)) {
        actor->release();
        return nullptr;
    }
    // Both setters are fed the actor's own values: they convert them and write them to the Bullet
    // body, which build leaves with the library's damping.
    actor->set_linear_damping(actor->linear_damping());
    actor->set_angular_damping(actor->angular_damping());
    return actor;
}

// Pushes at the head without writing previous_, which must be null on entry. Adding A to a list
// that starts with B gives A.next_ = B, B.previous_ = A, actors_ = A.
void Physics::remember_actor(RigidActor& actor) {
    actor.next_ = actors_;
    if (actors_)
        actors_->previous_ = &actor;
    actors_ = &actor;
}

void Physics::forget_actor(RigidActor& actor) {
    if (actor.previous_)
        actor.previous_->next_ = actor.next_;
    else
        actors_ = actor.next_;
    if (actor.next_)
        actor.next_->previous_ = actor.previous_;
    actor.previous_ = actor.next_ = nullptr;
}

HeightField* Physics::create_height_field(const HeightFieldDesc& description) {
    if (!height_fields_) {
        report_error(error_invalid_operation, "create_height_field: height fields not registered");
        return nullptr;
    }
    return HeightField::create(description);
}

} // namespace korvalin::physx

namespace korvalin::physx {

void Physics::remember_joint(Joint& joint) {
    joint.next_ = joints_;
    if (joints_)
        joints_->previous_ = &joint;
    joints_ = &joint;
}

// The joint must be on the list: one with null links would be taken for the head and empty
// joints_.
void Physics::forget_joint(Joint& joint) {
    if (joint.previous_)
        joint.previous_->next_ = joint.next_;
    else
        joints_ = joint.next_;
    if (joint.next_)
        joint.next_->previous_ = joint.previous_;
    joint.previous_ = joint.next_ = nullptr;
}

} // namespace korvalin::physx
