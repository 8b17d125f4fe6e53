// Rigid actors: a static actor, which never moves by itself, or a dynamic one, a body with mass
// that the scene simulates (kinematic: moved only by its owner, pushing others without being
// pushed). An actor holds its shapes, each at a pose in the actor's frame.
//
// In the collision library a static actor is a static collision object and a dynamic actor a
// rigid body, each with a compound of its simulation shapes; the body's frame is the actor's
// centre-of-mass frame, so the compound's children sit at the inverse of the centre-of-mass pose
// times their own. An actor whose one simulation shape sits at the body frame (and is not swept)
// gives the library that shape itself instead of the compound; it goes back to the compound when
// it gains a second one or the shape leaves the frame's origin. Triggers and shapes only seen by
// queries ride on a companion object without contact response that the scene moves with the body
// after every step (shape.h).
//
// Ownership: made by Physics::create_rigid_static / create_rigid_dynamic, released by release
// (which first takes the actor out of its scene), or by the physics object's release when still
// alive then. An actor may be added to one scene at a time (Scene::add_actor).
//
// Threads: main thread. While a step of the actor's scene runs, the getters answer as of the
// step's start and every other call first waits for the step and fetches it.
//
// Failure: a pose that is not finite with a unit rotation is refused as an invalid parameter, as
// is a shape of invalid geometry, without materials, or at such a pose; nothing changes then.
#pragma once

#include "platform/physx/shape.h"

#include <LinearMath/btAlignedObjectArray.h>

class btCollisionObject;
class btCompoundShape;
class btEmptyShape;
class btRigidBody;

namespace korvalin::physx {

class Joint;
class Physics;
class RigidDynamic;
class Scene;

enum class ActorType : uint32_t { rigid_static = 0, rigid_dynamic = 1 };

enum ActorFlag : uint32_t {
    actor_flag_visualization = 1,
    actor_flag_disable_gravity = 2,
    actor_flag_send_sleep_notifies = 4,
};

class RigidActor {
public:
    RigidActor(const RigidActor&) = delete;
    RigidActor& operator=(const RigidActor&) = delete;

    ActorType type() const { return type_; }
    bool is_rigid_dynamic() const { return type_ == ActorType::rigid_dynamic; }
    // Null for a static actor.
    RigidDynamic* as_rigid_dynamic();
    const RigidDynamic* as_rigid_dynamic() const;
    Scene* scene() const { return scene_; }
    Physics& physics() const { return *physics_; }

    // While a step of the actor's scene runs, and until it is fetched: the pose it had when the
    // step began (so are a dynamic actor's velocities and sleep).
    Transform global_pose() const;
    // wake: a dynamic actor in a scene is woken.
    void set_global_pose(const Transform& pose, bool wake = true);

    uint32_t actor_flags() const { return actor_flags_; }
    void set_actor_flag(ActorFlag flag, bool value);

    // materials: material_count of them, one for most shapes; a mesh or height field indexes
    // them per triangle. Null when refused (see the header's failure rules) or out of memory.
    Shape* create_shape(const Geometry& geometry, Material* const* materials,
                        uint16_t material_count, const Transform& local_pose,
                        uint32_t flags = shape_flag_simulation | shape_flag_scene_query |
                                         shape_flag_visualization);
    uint32_t nb_shapes() const { return uint32_t(shapes_.size()); }
    // Writes up to size shapes from start on into buffer; returns how many.
    uint32_t get_shapes(Shape** buffer, uint32_t size, uint32_t start = 0) const;

    // The joints attached to the actor, in the order they were made.
    uint32_t nb_constraints() const { return uint32_t(joints_.size()); }
    // Writes up to size joints from start on into buffer; returns how many.
    uint32_t get_constraints(Joint** buffer, uint32_t size, uint32_t start = 0) const;

    // Its joints lose it and count as broken (joint.h).
    void release();

    void* user_data = nullptr;

    // For the layer's scene and filtering. The body (part 0) and the companion (part 1) carry the
    // actor in their user pointer and their part in their user index.
    static constexpr int body_part = 0;
    static constexpr int companion_part = 1;
    btCollisionObject* bullet_object() const { return object_; }
    btCollisionObject* bullet_companion() const { return companion_; }
    bool companion_in_use() const;
    // Moves the companion onto the body; after every step and every change of pose.
    void sync_companion();
    // Whether the actor, and so every pair it is in, is at rest: static, or a sleeping body.
    bool at_rest() const;
    // A dynamic actor keeps what its getters answer while the step about to start runs.
    void capture_step_start();
    // A step of the actor's scene was simulated and not fetched yet.
    bool step_pending() const;

    // Blocks until a step of the actor's scene that is still running has ended, then fetches it
    // (its reports delivered), so that the actor may change. Without a running step: nothing.
    void wait_for_running_step() const;

protected:
    RigidActor(Physics& physics, ActorType type);
    virtual ~RigidActor();
    // False when the collision objects cannot be had.
    bool build(const Transform& pose);
    // The body frame in the actor frame: the centre of mass for a dynamic actor.
    virtual Transform body_frame() const { return Transform(); }
    // Puts the body at pose and every child at its place in the body frame, after the body frame
    // changed; the actor keeps pose.
    void relayout(const Transform& pose);
    // After shapes moved between body and companion or changed their filtering: the collision
    // objects take their new shapes and the scene forgets the pairs of changed (of every shape
    // when null).
    void refresh_collision(Shape* changed);
    // Moves the collision objects to the body transform and updates their bounds.
    void move_body(const btTransform& body);
    // After the body's transform changed: the companion follows, the bounds are renewed.
    void moved();

    btCollisionObject* object_ = nullptr;
    // Of a dynamic actor as the running step began: what its getters answer until the fetch.
    struct StepStart {
        btTransform body;
        btVector3 linear_velocity;
        btVector3 angular_velocity;
        bool sleeping;
    };
    StepStart step_start_;

private:
    friend class ObjectPairFilter;
    friend class Joint;
    friend class Physics;
    friend class Scene;
    friend class SceneReports;
    friend class Shape;
    friend struct PairCallbacks;
    friend class SceneQuery;

    // Its joints take their places anew.
    void joints_changed();
    void place(Shape& shape);
    void remove_from_compound(Shape& shape);
    btTransform child_transform(const Shape& shape) const;
    // The shape the body collides with: its empty shape, its single shape, or its compound.
    btCollisionShape* body_shape() const;
    // The body takes body_shape(); true when that changed it.
    bool take_body_shape();
    btCompoundShape* companion_compound();

    Physics* physics_;
    ActorType type_;
    Scene* scene_ = nullptr;
    int scene_index_ = -1;
    uint32_t actor_flags_ = actor_flag_visualization;
    btAlignedObjectArray<Shape*> shapes_;
    btAlignedObjectArray<Joint*> joints_;
    btCompoundShape* compound_ = nullptr;
    btEmptyShape* empty_ = nullptr; // the body's shape while it has no simulation shape
    btCollisionObject* companion_ = nullptr;
    btCompoundShape* companion_compound_ = nullptr;
    bool companion_added_ = false;
    bool reported_awake_ = false; // as last reported by the scene's fetch
    // The physics object's list of live actors.
    RigidActor* previous_ = nullptr;
    RigidActor* next_ = nullptr;
};

class RigidStatic final : public RigidActor {
private:
    friend class Physics;
    explicit RigidStatic(Physics& physics) : RigidActor(physics, ActorType::rigid_static) {}
};

enum RigidDynamicFlag : uint32_t {
    rigid_dynamic_flag_kinematic = 1,
};

// How add_force and add_torque treat their vector: a force or torque over the next step, an
// impulse, a change of velocity, or an acceleration over the next step.
enum class ForceMode : uint32_t { force = 0, impulse = 1, velocity_change = 2, acceleration = 3 };

class RigidDynamic final : public RigidActor {
public:
    // A mass of 0, or an inertia component of 0, is infinite. Mass 1 and inertia (1, 1, 1) at
    // creation. Negative or non-finite values are refused as invalid parameters.
    float mass() const { return mass_; }
    void set_mass(float mass);
    Vec3 mass_space_inertia_tensor() const { return inertia_; }
    void set_mass_space_inertia_tensor(const Vec3& inertia);
    // The centre of mass and the principal axes of inertia in the actor frame.
    Transform cmass_local_pose() const { return cmass_; }
    void set_cmass_local_pose(const Transform& pose);

    // Damping slows a body by the factor 1 / (1 + dt x damping) per step of dt seconds.
    float linear_damping() const { return linear_damping_; }
    void set_linear_damping(float damping);
    float angular_damping() const { return angular_damping_; }
    void set_angular_damping(float damping);

    // Of the centre of mass, in world space.
    Vec3 linear_velocity() const;
    void set_linear_velocity(const Vec3& velocity, bool wake = true);
    Vec3 angular_velocity() const;
    void set_angular_velocity(const Vec3& velocity, bool wake = true);

    // At the centre of mass; ignored for a kinematic body.
    void add_force(const Vec3& force, ForceMode mode = ForceMode::force, bool wake = true);
    void add_torque(const Vec3& torque, ForceMode mode = ForceMode::force, bool wake = true);

    uint32_t rigid_dynamic_flags() const {
        return kinematic_ ? uint32_t(rigid_dynamic_flag_kinematic) : 0u;
    }
    void set_rigid_dynamic_flag(RigidDynamicFlag flag, bool value);
    bool is_kinematic() const { return kinematic_; }

    bool is_sleeping() const;
    void wake_up();
    // Wakes the body and keeps it awake for at least wake_counter seconds of standing still.
    void wake_up(float wake_counter);
    // Stops the body and puts it to sleep; it wakes when something touches it or moves it. A
    // kinematic body is refused as an invalid operation.
    void put_to_sleep();

    // A kinematic body in a scene moves to target over the next step, with the velocity that
    // takes it there in the step's time, pushing what is in its way; others are refused as an
    // invalid operation, a target that is not valid as an invalid parameter.
    void set_kinematic_target(const Transform& target);

    btRigidBody* bullet_body() const;

private:
    friend class Physics;
    explicit RigidDynamic(Physics& physics) : RigidActor(physics, ActorType::rigid_dynamic) {}
    Transform body_frame() const override { return cmass_; }
    // The body's mass, inertia and collision flags as the actor's values and kinematic flag say.
    void apply_mass();

    float mass_ = 1.0f;
    Vec3 inertia_{1.0f, 1.0f, 1.0f};
    Transform cmass_;
    float linear_damping_ = 0.0f;
    float angular_damping_ = 0.05f;
    bool kinematic_ = false;
};

} // namespace korvalin::physx
