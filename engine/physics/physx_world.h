// PhysxWorld: the physics world over the physics layer: one scene, the pools and lists of the
// engine records in it, the event stream, and the world's three debug line objects.
//
// Made and destroyed by the PhysicsSdk (physics_sdk.h); see physics_world.h for ownership and
// threads. Every record, array and pool of the world takes its memory from the proxy allocator
// "physics_world" over the default allocator. Failure: a callback object that cannot be allocated
// stays null; a scene that cannot be made leaves the world without one (its operations then do
// nothing and it makes no actors), which the SDK reports through its error callback.
//
// Stepping: update advances the scene in substeps of 1 / step_frequency, at most max_substeps a
// call, carrying what is owed to the next call; a step that is not a number, infinite or below 0
// counts as 0 (logged under "PhysicsWorld"). With async_timestep the last substep runs on after
// update returns: actor poses, velocities and sleep then read as they were before it, and the
// first call that changes an actor waits for it (platform/physx/scene.h).
#pragma once

#include "foundation/containers/hash_set.h"
#include "foundation/io/event_stream.h"
#include "foundation/memory/proxy_allocator.h"
#include "physics/actor_pool.h"
#include "physics/mover_pool.h"
#include "physics/physics_material_map.h"
#include "physics/physics_world.h"
#include "physics/scene_queries.h"
#include "physics/vehicle.h"
#include "physics/wind.h"

namespace korvalin {

class LineObject;
class LineObjectSet;
class PhysicsEventCallback;
class PhysicsFilterCallback;
class PhysicsSdk;
class UnitPhysicsCache;
namespace physx {
class Joint;
class Material;
class RigidActor;
class Scene;
class Shape;
} // namespace physx

// The actor's scale expressed in a shape's own axes: the axis lengths of L S L^-1, with L the
// shape's untranslated local pose and S the actor's scale; 1e-5 on every axis when all three would
// be smaller.
Vector3 shape_axis_scale(const Matrix4x4& local_pose, const Vector3& actor_scale);

class PhysxWorld final : public PhysicsWorld {
public:
    PhysxWorld(PhysicsSdk& sdk, LineObjectSet& line_object_set, const PhysicsSettings& settings);
    ~PhysxWorld() override;

    void update(f32 dt) override;
    void sync_kinematic_actors() override;
    void collect_debug_drawing() override;
    void set_gravity(const Vector3& gravity) override;
    void deliver_query_results() override;
    UnitPhysicsInstance* create_unit_physics(const UnitPhysicsData* data,
                                             u64 resource_name) override;
    void destroy_unit_physics(UnitPhysicsInstance* instance) override;
    Actor* create_unit_actor(UnitPhysicsInstance* instance, u32 actor_index,
                             const NodePoses* poses, u64 owner) override;
    physx::RigidActor* release_actor(Actor* actor) override;
    void init_unit_actor_velocity(UnitPhysicsInstance* instance, u32 actor_index,
                                  const Matrix4x4& unit_pose, bool wake) override;
    void break_unit_joints(UnitPhysicsInstance* instance_a, u32 actor_a,
                           UnitPhysicsInstance* instance_b, u32 actor_b) override;
    void break_joints(Actor* a, Actor* b) override;
    Actor* create_actor(const ActorCreationDescription& description, ShapeFlagSource* flag_source,
                        const Matrix4x4& pose, u64 owner, u32 actor_name,
                        u64 resource_name) override;
    Vehicle* create_vehicle(Actor* actor, const UnitActorTemplate* actor_template,
                            const VehicleDescription* description, const Matrix4x4& chassis_pose,
                            u64 owner, const NodePoses* poses, u32 description_value) override;
    void destroy_actor(Actor* actor) override;
    void destroy_vehicle(Vehicle* vehicle) override;
    void add_spawned_actor(Actor* actor) override;
    void remove_spawned_actor(Actor* actor) override;
    void set_collision_filter(Actor* actor, const CollisionFilter& filter) override;
    u32 static_change_count() const override { return static_change_count_; }
    JointRecord* create_joint(const JointDescription& description, Actor* a, Actor* b) override;
    void destroy_joint(JointRecord* joint) override;
    Mover* create_mover(const MoverTemplate* mover_template, const Vector3& position,
                        u64 owner) override;
    void destroy_mover(Mover* mover) override;
    void dispatch_debug_lines(StateReflectionStream* stream) override;
    void set_kinematic(Actor* actor, bool kinematic) override;
    void raycast(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                 RaycastResult& result) override;
    void raycast_any(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                     RaycastResult& result) override;
    void raycast_all(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                     RaycastResult& result) override;
    void overlap_any(const OverlapShape& shape, const QueryFilter& filter,
                     OverlapResult& result) override;
    void overlap_all(const OverlapShape& shape, const QueryFilter& filter,
                     OverlapResult& result) override;
    void sweep(const SweepShape& shape, const QueryFilter& filter, SweepResult& result) override;
    EventStream& events() override { return events_; }
    ActorPool& actor_pool() override { return actors_; }
    MoverPool& mover_pool() override { return movers_; }
    VehiclePool& vehicle_pool() { return vehicles_; }
    void set_debug_draw(bool draw_actors) override;
    void set_debug_draw_pose(const Matrix4x4& pose) override;
    Allocator& allocator() override { return allocator_; }
    void apply_wind(VectorField* field, const CollisionFilter& filter) override;
    void set_observer(const Matrix4x4&) override {}
    void post_event(const void* data, u32 type, u32 size) override;
    void create_materials() override;

    // Scales every shape of the actor by scale (nothing when it is exactly (1, 1, 1)); a body
    // keeps the density that gave its mass.
    static void scale_actor(physx::RigidActor& actor, const Vector3& scale);
    // A shape's geometry scaled in the shape's axes, the inflation kept out of the scaling: a
    // capsule's half height never goes below the inflation. Planes and height fields keep theirs.
    static void scale_shape(physx::Shape& shape, const Vector3& scale, f32 inflation);
    UnitPhysicsCache& unit_physics_cache() const { return *unit_physics_; }

    // The world's layer material for values, made on first use; null when the layer refuses them.
    physx::Material* material_for(const MaterialValues& values);
    // Frees the record of an actor that has been unlinked (actor_pool.h).
    void free_actor(Actor* actor) { actors_.free(actor); }
    const Array<Actor*>& dynamic_actors() const { return dynamic_actors_; }
    const Array<Actor*>& kinematic_actors() const { return kinematic_actors_; }
    u32 released_actor_count() const { return released_actor_count_; }
    const PhysicsMaterialMap& materials() const { return materials_; }
    // The substep being simulated, or last simulated.
    f32 step() const { return step_; }
    f32 accumulator() const { return accumulator_; }
    bool simulating() const { return simulating_ != 0; }
    const Array<WindForce>& wind_forces() const { return wind_forces_; }
    // Queries waiting for deliver_query_results, in the order they were made.
    const Array<PendingQuery*>& pending_queries() const { return pending_queries_; }
    // The bodies made through the script table, in creation order; destroyed with the world.
    const Array<Actor*>& spawned_actors() const { return spawned_actors_; }
    // The records of the joints made by create_joint and not destroyed yet.
    u32 joint_count() const { return joints_.size(); }
    // When the layer joint is one of this world's: its record counts as broken from now on.
    void mark_joint_broken(physx::Joint* joint);

    // Read by the layer's neighbours and by tests.
    PhysicsSdk& sdk() const { return *sdk_; }
    physx::Scene* scene() const { return scene_; }
    const PhysicsSettings& settings() const { return settings_; }
    LineObject* debug_lines() const { return debug_lines_; }
    LineObject* raycast_lines() const { return raycast_lines_; }
    LineObject* overlap_lines() const { return overlap_lines_; }
    bool draw_actors() const { return draw_actors_ != 0; }
    const Matrix4x4& debug_draw_pose() const { return debug_draw_pose_; }
    PhysicsEventCallback* event_callback() const { return event_callback_; }
    PhysicsFilterCallback* filter_callback() const { return filter_callback_; }
    // Wall time spent in update since the world was made, for benchmarks that split a frame.
    u64 update_nanoseconds() const { return update_nanoseconds_; }

private:
    friend class PhysicsEventCallback;

    u64 update_nanoseconds_ = 0;

    // Blocks until a step in flight has finished and its reports are delivered.
    void fetch_simulation();
    // A WakeEvent for the actor.
    void post_wake(Actor* actor);
    // Kinematic actors with collision enabled take their nodes' poses as targets (or teleport).
    void push_kinematic_actors();
    // Moves a kinematic actor to its node: as a target over the next step, or with teleport at
    // once. False, with nothing changed, when the node cannot be read or is not finite.
    bool follow_node(Actor& actor, bool teleport);
    void apply_wind_forces();
    void draw_debug();
    // What both release operations do: the counts, the scene, the user data, the lists, the
    // record. Returns the layer actor.
    physx::RigidActor* unlink(Actor* actor);
    void enter_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor);
    // A new body's list: kinematic_actors or dynamic_actors; a static actor enters none.
    void enter_body_list(Actor* actor);
    // A queued query's record, appended to pending_queries_; null (nothing queued) without memory.
    PendingQuery* queue_query(u32 kind);
    // The result record a query writes into: the caller's, or the queued copy when it has a
    // callback. A ray cast also renews a stale cache first.
    RaycastResult& begin_raycast(const Ray& ray, QueryCache& cache, RaycastResult& result);
    OverlapResult& begin_overlap(const OverlapShape& shape, OverlapResult& result, u32 kind);
    // Frees the queued queries without calling them.
    void free_pending_queries();
    void leave_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor);
    // Every joint between the two layer actors (b null: joints to the world), in either order,
    // gets a break force and torque of 0, so that it breaks in the next step.
    void break_joints_between(physx::RigidActor& a, physx::RigidActor* b);
    void free_joint(JointRecord* record);

    PhysicsSdk* sdk_;
    ProxyAllocator allocator_;
    ActorPool actors_;
    MoverPool movers_;
    VehiclePool vehicles_;
    Array<Actor*> dynamic_actors_;
    Array<Actor*> kinematic_actors_;
    LineObjectSet* line_object_set_;
    LineObject* debug_lines_ = nullptr;
    LineObject* raycast_lines_ = nullptr;
    LineObject* overlap_lines_ = nullptr;
    u8 draw_actors_ = 0;
    Matrix4x4 debug_draw_pose_ = Matrix4x4::identity();
    EventStream events_;
    u32 static_change_count_ = 0;
    u32 released_actor_count_ = 0;
    u8 simulating_ = 0;
    f32 step_ = 0.0f;
    f32 accumulator_ = 0.0f;
    Array<WindForce> wind_forces_;
    Array<PendingQuery*> pending_queries_;
    Array<Actor*> spawned_actors_;
    HashSet<JointRecord*, MurmurMix64> joints_;
    UnitPhysicsCache* unit_physics_ = nullptr;
    physx::Scene* scene_ = nullptr;
    PhysicsMaterialMap materials_;
    PhysicsFilterCallback* filter_callback_ = nullptr;
    PhysicsEventCallback* event_callback_ = nullptr;
    PhysicsSettings settings_;
};

} // namespace korvalin
