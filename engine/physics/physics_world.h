// PhysicsWorld: the physics half of one World: its scene with the actors, movers, vehicles and
// joints that live in it, the events its units read after every update, the queries waiting for
// their callbacks, and three debug line objects. The table of operations below is the world's
// whole interface, in its fixed order; PhysxWorld (physx_world.h) is the implementation.
//
// Made by PhysicsSdk::create_world for a World that has physics and destroyed by
// PhysicsSdk::destroy_world; the World owns it. Main thread only; the simulation itself runs on
// the SDK's dispatcher threads between a step and its fetch, and every operation that must not
// overlap a step (the destructor among them) fetches it first. Operations on a destroyed world
// are the caller's error.
#pragma once

#include "foundation/math/matrix.h"
#include "physics/physics_settings.h"

namespace korvalin {

class Actor;
class ActorPool;
class Allocator;
class EventStream;
class Mover;
class MoverPool;
class PhysicsOwnerSink;
class ShapeFlagSource;
class StateReflectionStream;
class Vehicle;
class VectorField;
struct ActorCreationDescription;
struct CollisionFilter;
struct JointDescription;
struct JointRecord;
struct MoverTemplate;
struct NodePoses;
struct OverlapResult;
struct OverlapShape;
struct QueryCache;
struct QueryFilter;
struct Ray;
struct RaycastResult;
struct SweepResult;
struct SweepShape;
struct UnitPhysicsData;
struct UnitActorTemplate;
struct UnitPhysicsInstance;
struct VehicleDescription;
namespace physx {
class RigidActor;
}

class PhysicsWorld {
public:
    virtual ~PhysicsWorld() = default;
    virtual void update(f32 dt) = 0;
    virtual void sync_kinematic_actors() = 0;
    virtual void collect_debug_drawing() = 0;
    virtual void set_gravity(const Vector3& gravity) = 0;
    virtual void deliver_query_results() = 0;
    virtual UnitPhysicsInstance* create_unit_physics(const UnitPhysicsData* data,
                                                     u64 resource_name) = 0;
    virtual void destroy_unit_physics(UnitPhysicsInstance* instance) = 0;
    virtual Actor* create_unit_actor(UnitPhysicsInstance* instance, u32 actor_index,
                                     const NodePoses* poses, u64 owner) = 0;
    // Fetches a running step, unlinks the actor and frees its record; the layer actor, out of the
    // scene, is the caller's from then on.
    virtual physx::RigidActor* release_actor(Actor* actor) = 0;
    virtual void init_unit_actor_velocity(UnitPhysicsInstance* instance, u32 actor_index,
                                          const Matrix4x4& unit_pose, bool wake) = 0;
    virtual void break_unit_joints(UnitPhysicsInstance* instance_a, u32 actor_a,
                                   UnitPhysicsInstance* instance_b, u32 actor_b) = 0;
    virtual void break_joints(Actor* a, Actor* b) = 0;
    // flag_source comes from the world's allocator and becomes the actor's (a failed creation
    // destroys it). Null when the layer cannot make the actor or the record cannot be had.
    virtual Actor* create_actor(const ActorCreationDescription& description,
                                ShapeFlagSource* flag_source, const Matrix4x4& pose, u64 owner,
                                u32 actor_name, u64 resource_name) = 0;
    virtual Vehicle* create_vehicle(Actor* actor, const UnitActorTemplate* actor_template,
                                    const VehicleDescription* description,
                                    const Matrix4x4& chassis_pose, u64 owner,
                                    const NodePoses* poses, u32 description_value) = 0;
    virtual void destroy_actor(Actor* actor) = 0;
    virtual void destroy_vehicle(Vehicle* vehicle) = 0;
    virtual void add_spawned_actor(Actor* actor) = 0;
    virtual void remove_spawned_actor(Actor* actor) = 0;
    virtual void set_collision_filter(Actor* actor, const CollisionFilter& filter) = 0;
    virtual u32 static_change_count() const = 0;
    virtual JointRecord* create_joint(const JointDescription& description, Actor* a, Actor* b) = 0;
    virtual void destroy_joint(JointRecord* joint) = 0;
    virtual Mover* create_mover(const MoverTemplate* mover_template, const Vector3& position,
                                u64 owner) = 0;
    virtual void destroy_mover(Mover* mover) = 0;
    // The three line objects go to the render side in the order debug, raycast, overlap.
    virtual void dispatch_debug_lines(StateReflectionStream* stream) = 0;
    virtual void set_kinematic(Actor* actor, bool kinematic) = 0;
    virtual void raycast(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                         RaycastResult& result) = 0;
    virtual void raycast_any(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                             RaycastResult& result) = 0;
    virtual void raycast_all(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                             RaycastResult& result) = 0;
    virtual void overlap_any(const OverlapShape& shape, const QueryFilter& filter,
                             OverlapResult& result) = 0;
    virtual void overlap_all(const OverlapShape& shape, const QueryFilter& filter,
                             OverlapResult& result) = 0;
    virtual void sweep(const SweepShape& shape, const QueryFilter& filter, SweepResult& result) = 0;
    virtual EventStream& events() = 0;
    virtual ActorPool& actor_pool() = 0;
    virtual MoverPool& mover_pool() = 0;
    virtual void set_debug_draw(bool draw_actors) = 0;
    virtual void set_debug_draw_pose(const Matrix4x4& pose) = 0;
    virtual Allocator& allocator() = 0;
    virtual void apply_wind(VectorField* field, const CollisionFilter& filter) = 0;
    // Kept for callers that report where the world is seen from; it changes nothing.
    virtual void set_observer(const Matrix4x4& pose) = 0;
    virtual void post_event(const void* data, u32 type, u32 size) = 0;
    virtual void create_materials() = 0;

    // The World's answers about the owners of this world's records; null (as made) answers that
    // nothing has an owner. The sink is the World's and must outlive the world or be replaced.
    void set_owner_sink(PhysicsOwnerSink* sink) { owner_sink_ = sink; }
    PhysicsOwnerSink* owner_sink() const { return owner_sink_; }

private:
    PhysicsOwnerSink* owner_sink_ = nullptr;
};

} // namespace korvalin
