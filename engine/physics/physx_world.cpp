#include "physics/physx_world.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"
#include "physics/actor_reference.h"
#include "physics/collision_filter.h"
#include "physics/physics_event_callback.h"
#include "physics/physics_filter.h"
#include "physics/physics_sdk.h"
#include "physics/tire_friction_table.h"
#include "physics/unit_physics_cache.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "renderer/line_object_set.h"

#include <cstring>

namespace korvalin {

namespace {

// Scene defaults as multiples of the physics object's tolerance scale.
constexpr f32 contact_margin = 0.01f;
constexpr f32 correlation_distance = 0.025f;
constexpr f32 bounce_threshold = 0.2f;

constexpr u32 wake_event_type = 0x4F266880;

} // namespace

PhysxWorld::PhysxWorld(PhysicsSdk& sdk, LineObjectSet& line_object_set,
                       const PhysicsSettings& settings)
    : sdk_(&sdk), allocator_("physics_world", default_allocator()), actors_(allocator_),
      movers_(allocator_), dynamic_actors_(allocator_), kinematic_actors_(allocator_),
      line_object_set_(&line_object_set), events_(allocator_), materials_(allocator_),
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
    description.filter_shader = physics_filter_shader;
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

physx::Material* PhysxWorld::material_for(const MaterialValues& values) {
    physx::Physics* physics = sdk_->physics();
    return physics ? materials_.material_for(*physics, values) : nullptr;
}

void PhysxWorld::create_materials() {
    if (tire_friction_table_exists())
        return;
    if (const PhysicsProperties* properties = global_physics_properties()) {
        for (u32 material_id : properties->drivable_surfaces) {
            MaterialValues values;
            properties->material(material_id, values);
            material_for(values);
        }
    }
    rebuild_tire_friction_table(materials_);
}

void PhysxWorld::enter_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor) {
    if (actor->*index != -1)
        return;
    u32 at = list.size();
    list.push_back(actor);
    if (list.size() != at)
        actor->*index = i32(at);
}

void PhysxWorld::leave_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor) {
    i32 at = actor->*index;
    if (at == -1)
        return;
    Actor* last = list.back();
    list[u32(at)] = last;
    last->*index = at;
    list.pop_back();
    actor->*index = -1;
}

void PhysxWorld::set_kinematic(Actor* actor, bool kinematic) {
    physx::RigidDynamic* body = actor->physx_actor->as_rigid_dynamic();
    if (!body || body->is_kinematic() == kinematic)
        return;
    if (kinematic) {
        leave_list(dynamic_actors_, &Actor::dynamic_index, actor);
        enter_list(kinematic_actors_, &Actor::kinematic_index, actor);
    } else {
        leave_list(kinematic_actors_, &Actor::kinematic_index, actor);
        enter_list(dynamic_actors_, &Actor::dynamic_index, actor);
        // The record's 16 bytes, padding zeroed.
        ActorReference reference = make_actor_reference(actors_, actor);
        u8 payload[sizeof(ActorReference)] = {};
        std::memcpy(payload, &reference.actor, sizeof reference.actor);
        std::memcpy(payload + sizeof reference.actor, &reference.serial, sizeof reference.serial);
        post_event(payload, wake_event_type, sizeof payload);
    }
    body->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, kinematic);
}

void PhysxWorld::set_collision_filter(Actor* actor, const CollisionFilter& filter) {
    auto merged = [](u32 low, u32 high, u64 mask) {
        u64 old = u64(high) << 32 | low;
        return (old & collision_flag_bits) | mask;
    };
    auto apply = [&](physx::FilterData data) {
        u64 a = merged(data.word0, data.word1, filter.mask_a);
        u64 b = merged(data.word2, data.word3, filter.mask_b);
        return physx::FilterData{u32(a), u32(a >> 32), u32(b), u32(b >> 32)};
    };
    physx::RigidActor& body = *actor->physx_actor;
    for (u32 i = 0; i < body.nb_shapes(); ++i) {
        physx::Shape* shape;
        body.get_shapes(&shape, 1, i);
        shape->set_query_filter_data(apply(shape->query_filter_data()));
        shape->set_simulation_filter_data(apply(shape->simulation_filter_data()));
    }
    if (!body.is_rigid_dynamic())
        ++static_change_count_;
}

physx::RigidActor* PhysxWorld::unlink(Actor* actor) {
    ++released_actor_count_;
    physx::RigidActor* body = actor->physx_actor;
    if (!body->is_rigid_dynamic())
        ++static_change_count_;
    if (physx::Scene* scene = body->scene())
        scene->remove_actor(*body);
    body->user_data = nullptr;
    leave_list(dynamic_actors_, &Actor::dynamic_index, actor);
    leave_list(kinematic_actors_, &Actor::kinematic_index, actor);
    free_actor(actor);
    return body;
}

physx::RigidActor* PhysxWorld::release_actor(Actor* actor) {
    fetch_simulation();
    return unlink(actor);
}

void PhysxWorld::destroy_actor(Actor* actor) {
    // A scene must not lose an actor while it steps.
    fetch_simulation();
    unlink(actor)->release();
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
void PhysxWorld::init_unit_actor_velocity(UnitPhysicsInstance*, u32, const Matrix4x4&, bool) {}
void PhysxWorld::break_unit_joints(UnitPhysicsInstance*, u32, UnitPhysicsInstance*, u32) {}
void PhysxWorld::break_joints(Actor*, Actor*) {}
Vehicle* PhysxWorld::create_vehicle(Actor*, const UnitActorTemplate*, const VehicleDescription*,
                                    const Matrix4x4&, Level*, Unit*, SceneGraph*, u32) {
    return nullptr;
}
void PhysxWorld::destroy_vehicle(Vehicle*) {}
void PhysxWorld::add_spawned_actor(Actor*) {}
void PhysxWorld::remove_spawned_actor(Actor*) {}
JointRecord* PhysxWorld::create_joint(const JointDescription&, Actor*, Actor*) {
    return nullptr;
}
void PhysxWorld::destroy_joint(JointRecord*) {}
Mover* PhysxWorld::create_mover(const MoverTemplate*, const Vector3&, Unit*) {
    return nullptr;
}
void PhysxWorld::destroy_mover(Mover*) {}
void PhysxWorld::raycast(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::raycast_any(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::raycast_all(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) {}
void PhysxWorld::overlap_any(const OverlapShape&, const QueryFilter&, OverlapResult&) {}
void PhysxWorld::overlap_all(const OverlapShape&, const QueryFilter&, OverlapResult&) {}
void PhysxWorld::sweep(const SweepShape&, const QueryFilter&, SweepResult&) {}
void PhysxWorld::apply_wind(VectorField*, const CollisionFilter&) {}

} // namespace korvalin
