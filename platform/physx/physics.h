// The physics object: made once on the foundation, it creates scenes, materials, meshes and
// height fields.
//
// Ownership: the objects it creates are released by their owners (scene.release, mesh.release,
// ...); release the physics object after them. A physics object counts the scenes and shared
// objects it made that are still alive and reports them at release (invalid operation), though
// it is destroyed anyway.
//
// Threads: creation calls from one thread at a time (the engine's main thread).
//
// Failure: creation calls return null, reported through the foundation: an invalid description,
// a pose that is not finite with a unit rotation, or damaged cooked data is an invalid parameter
// (4), a height field before
// register_height_fields an invalid operation (8), no memory out of memory (16).
#pragma once

#include "platform/physx/types.h"

#include <atomic>

namespace korvalin::physx {

class ConvexMesh;
class Foundation;
class HeightField;
class InputStream;
class Joint;
class Material;
class ProfileZoneManager;
class RigidActor;
class RigidDynamic;
class RigidStatic;
class Scene;
class SphericalJoint;
class TriangleMesh;
struct HeightFieldDesc;
struct SceneDesc;

class Physics {
public:
    // Made by create_base_physics, never directly.
    Physics(Foundation& foundation, const TolerancesScale& scale)
        : foundation_(&foundation), scale_(scale) {}
    Physics(const Physics&) = delete;
    Physics& operator=(const Physics&) = delete;

    Foundation& foundation() const { return *foundation_; }
    const TolerancesScale& tolerances_scale() const { return scale_; }

    Scene* create_scene(const SceneDesc& description);
    Material* create_material(float static_friction, float dynamic_friction, float restitution);
    TriangleMesh* create_triangle_mesh(InputStream& stream);
    ConvexMesh* create_convex_mesh(InputStream& stream);
    HeightField* create_height_field(const HeightFieldDesc& description);
    // An actor with no shapes, in no scene, at pose.
    RigidStatic* create_rigid_static(const Transform& pose);
    RigidDynamic* create_rigid_dynamic(const Transform& pose);

    bool height_fields_registered() const { return height_fields_; }

    void release();

private:
    friend Physics* create_base_physics(uint32_t, Foundation&, const TolerancesScale&, bool,
                                        ProfileZoneManager*);
    friend void register_height_fields(Physics&);
    friend class Joint;
    friend class RigidActor;
    friend class Scene;
    friend class SphericalJoint;
    friend SphericalJoint* spherical_joint_create(Physics&, RigidActor*, const Transform&,
                                                  RigidActor*, const Transform&);
    ~Physics() = default;
    // The list of live actors, which release takes down.
    void remember_actor(RigidActor& actor);
    void forget_actor(RigidActor& actor);
    // The list of live joints, which release takes down before the actors.
    void remember_joint(Joint& joint);
    void forget_joint(Joint& joint);

    Foundation* foundation_;
    TolerancesScale scale_;
    bool height_fields_ = false;
    std::atomic<uint32_t> live_scenes_{0};
    RigidActor* actors_ = nullptr;
    Joint* joints_ = nullptr;
};

// Null for a version other than physics_version or an invalid scale. Outstanding-allocation
// tracking and profile zones are not kept: the engine's allocators already name the memory. The
// collision library's global hooks are the layer's while the physics object lives.
Physics* create_base_physics(uint32_t version, Foundation& foundation, const TolerancesScale& scale,
                             bool track_outstanding_allocations,
                             ProfileZoneManager* profile_zone_manager);

// Height fields can be made (and collide) only after this.
void register_height_fields(Physics& physics);

} // namespace korvalin::physx
