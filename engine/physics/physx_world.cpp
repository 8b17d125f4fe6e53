#include "physics/physx_world.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"
#include "physics/physics_event_callback.h"
#include "physics/physics_sdk.h"
#include "physics/unit_physics_cache.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/physics.h"
#include "platform/physx/scene.h"
#include "renderer/line_object_set.h"

namespace korvalin {

namespace {

// Scene defaults as multiples of the physics object's tolerance scale.
constexpr f32 contact_margin = 0.01f;
constexpr f32 correlation_distance = 0.025f;
constexpr f32 bounce_threshold = 0.2f;

} // namespace

PhysxWorld::PhysxWorld(PhysicsSdk& sdk, LineObjectSet& line_object_set,
                       const PhysicsSettings& settings)
    : sdk_(&sdk), allocator_("physics_world", default_allocator()), actors_(allocator_),
      movers_(allocator_), line_object_set_(&line_object_set), events_(allocator_),
      settings_(settings) {
    debug_lines_ = line_object_set.create_line_object();
    raycast_lines_ = line_object_set.create_line_object();
    overlap_lines_ = line_object_set.create_line_object();

    filter_callback_ = make_object<PhysicsFilterCallback>(allocator_);
    event_callback_ = make_object<PhysicsEventCallback>(allocator_, *this);

    physx::Physics* physics = sdk.physics();
    if (!physics)
        return;
    const physx::TolerancesScale& scale = physics->tolerances_scale();
    physx::SceneDesc description(scale);
    description.gravity = {0.0f, 0.0f, -9.82f};
    description.simulation_event_callback = event_callback_;
    // The engine's own pair filter comes with actor creation; until then shapes pair by the
    // layer's default test of their filter words.
    description.filter_shader = physx::default_simulation_filter_shader;
    description.filter_callback = filter_callback_;
    description.cpu_dispatcher = sdk.dispatcher();
    description.flags = settings.swept_integration ? physx::scene_flag_enable_swept_integration : 0;
    description.mesh_contact_margin = contact_margin * scale.length;
    description.contact_correlation_distance = correlation_distance * scale.length;
    description.bounce_threshold_velocity = bounce_threshold * scale.speed;
    scene_ = physics->create_scene(description);

    unit_physics_ = make_object<UnitPhysicsCache>(allocator_, allocator_, physics, scene_);
}

PhysxWorld::~PhysxWorld() {
    fetch_simulation();
    delete_object(allocator_, unit_physics_);
    if (scene_)
        scene_->release();
    line_object_set_->destroy_line_object(debug_lines_);
    line_object_set_->destroy_line_object(raycast_lines_);
    line_object_set_->destroy_line_object(overlap_lines_);
    delete_object(allocator_, filter_callback_);
    delete_object(allocator_, event_callback_);
}

void PhysxWorld::fetch_simulation() {
    // A step may be in flight though this world did not start it (a caller of the scene), so
    // the scene is asked rather than the flag alone.
    if (scene_)
        scene_->fetch_results(true);
    simulating_ = 0;
}

void PhysxWorld::dispatch_debug_lines(StateReflectionStream* stream) {
    for (LineObject* lines : {debug_lines_, raycast_lines_, overlap_lines_})
        if (lines)
            line_object_set_->dispatch(stream, lines);
}

void PhysxWorld::set_gravity(const Vector3& gravity) {
    if (scene_)
        scene_->set_gravity({gravity.x, gravity.y, gravity.z});
}

void PhysxWorld::set_debug_draw(bool draw_actors) {
    draw_actors_ = draw_actors;
}

void PhysxWorld::set_debug_draw_pose(const Matrix4x4& pose) {
    debug_draw_pose_ = pose;
}

void PhysxWorld::post_event(const void* data, u32 type, u32 size) {
    events_.post(data, type, size);
}

// The operations below are built with the parts of physics that use them: actors, the
// simulation step, queries, events, joints, movers and vehicles.
void PhysxWorld::update(f32) {
    seam_trace("PhysicsWorld::update");
}
void PhysxWorld::sync_kinematic_actors() {
    seam_trace("PhysicsWorld::sync_kinematic_actors");
}
void PhysxWorld::collect_debug_drawing() {
    seam_trace("PhysicsWorld::collect_debug_drawing");
}
void PhysxWorld::deliver_query_results() {
    seam_trace("PhysicsWorld::deliver_query_results");
}
UnitPhysicsInstance* PhysxWorld::create_unit_physics(const UnitPhysicsData*, u64) {
    return nullptr;
}
void PhysxWorld::destroy_unit_physics(UnitPhysicsInstance*) {}
Actor* PhysxWorld::create_unit_actor(UnitPhysicsInstance*, u32, SceneGraph*, Level*, Unit*) {
    return nullptr;
}
void PhysxWorld::release_actor(Actor*) {}
void PhysxWorld::init_unit_actor_velocity(UnitPhysicsInstance*, u32, const Matrix4x4&, bool) {}
void PhysxWorld::break_unit_joints(UnitPhysicsInstance*, u32, UnitPhysicsInstance*, u32) {}
void PhysxWorld::break_joints(Actor*, Actor*) {}
Actor* PhysxWorld::create_actor(const ActorCreationDescription&, ShapeFlagSource*, const Matrix4x4&,
                                Level*, Unit*, u32, u64) {
    return nullptr;
}
Vehicle* PhysxWorld::create_vehicle(Actor*, const ActorTemplate*, const VehicleDescription*,
                                    const Matrix4x4&, Level*, Unit*, SceneGraph*, u32) {
    return nullptr;
}
void PhysxWorld::destroy_actor(Actor*) {}
void PhysxWorld::destroy_vehicle(Vehicle*) {}
void PhysxWorld::add_spawned_actor(Actor*) {}
void PhysxWorld::remove_spawned_actor(Actor*) {}
void PhysxWorld::set_collision_filter(Actor*, const CollisionFilter&) {}
JointRecord* PhysxWorld::create_joint(const JointDescription&, Actor*, Actor*) {
    return nullptr;
}
void PhysxWorld::destroy_joint(JointRecord*) {}
Mover* PhysxWorld::create_mover(const MoverResource*, const Vector3&, Unit*) {
    return nullptr;
}
void PhysxWorld::destroy_mover(Mover*) {}
void PhysxWorld::set_kinematic(Actor*, bool) {}
void PhysxWorld::raycast(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::raycast_any(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::raycast_all(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::overlap_any(const OverlapShape&, const QueryFilter&, OverlapResult&) {}
void PhysxWorld::overlap_all(const OverlapShape&, const QueryFilter&, OverlapResult&) {}
void PhysxWorld::sweep(const SweepShape&, const QueryFilter&, SweepResult&) {}
void PhysxWorld::apply_wind(VectorField*, const CollisionFilter&) {}
void PhysxWorld::create_materials() {}

} // namespace korvalin
