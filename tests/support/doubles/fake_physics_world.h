// FakePhysicsSdk and FakePhysicsWorld: a recording physics world for world and unit tests.
// Actors, queries, events and the update go to a physics world of the real layer (no worker
// threads), so rigid dynamic, kinematic and sleeping bodies behave as they will in the game, and
// event records go to its stream. The unit-side calls whose order and arguments those tests check
// are answered by light stand-ins instead of the layer's own, and written to one log line each, in
// call order: unit physics instances (whose data actors are single spheres at their nodes),
// joints (records only: a test breaks one by setting its flag), movers (records in no scene) and
// vehicles (the node table built from the description, one wheel per description wheel in order,
// on a body of boxes that is in no scene and has no drive: a test moves the vehicle by setting the
// body's pose). Tests of the real joints, movers and vehicles use the layer's world directly.
//
// Lines: "create_unit_physics", "destroy_unit_physics", "create_unit_actor 1",
// "release_actor", "init_unit_actor_velocity 1", "create_joint A B" (actor names as IdHash32
// text, "world" for none), "destroy_joint", "create_mover NAME", "destroy_mover",
// "create_vehicle ACTOR" ("none" without a chassis actor), "destroy_vehicle".
//
// Header-only; one thread. The SDK outlives every world made from it.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/joint.h"
#include "physics/mover.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/pose_conversions.h"
#include "physics/unit_physics_instance.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description.h"
#include "platform/physx/physx.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tools/data_writer/physics_properties_writer.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

class FakePhysicsWorld final : public PhysicsWorld {
public:
    FakePhysicsWorld(PhysicsSdk& sdk, PhysicsWorld* real, std::vector<std::string>& log)
        : sdk_(&sdk), real_(real), log_(&log) {}
    ~FakePhysicsWorld() override {
        for (auto& [record, description] : joint_descriptions)
            delete record;
        for (Mover* mover : movers_)
            delete mover;
        for (Vehicle* vehicle : vehicles_)
            release_vehicle(vehicle);
        for (auto& [instance, bodies] : instances_) {
            for (physx::RigidActor* body : bodies)
                body->release();
            delete instance;
        }
        sdk_->PhysicsSdk::destroy_world(real_);
    }

    PhysicsWorld& real() { return *real_; }
    static void release_vehicle(Vehicle* vehicle) {
        physx::RigidDynamic* body = vehicle->drive.body;
        delete vehicle;
        body->release();
    }
    // The body stops moving and reports itself asleep until woken.
    static void put_to_sleep(Actor& actor) {
        actor.physx_actor->as_rigid_dynamic()->bullet_body()->setActivationState(ISLAND_SLEEPING);
    }

    // What each live joint was made from.
    std::map<JointRecord*, JointDescription> joint_descriptions;

    void update(f32 dt) override { real_->update(dt); }
    void sync_kinematic_actors() override { real_->sync_kinematic_actors(); }
    void collect_debug_drawing() override { real_->collect_debug_drawing(); }
    void set_gravity(const Vector3& gravity) override { real_->set_gravity(gravity); }
    void deliver_query_results() override { real_->deliver_query_results(); }

    UnitPhysicsInstance* create_unit_physics(const UnitPhysicsData* data, u64) override {
        log("create_unit_physics");
        auto* instance = new UnitPhysicsInstance{nullptr, nullptr, *data};
        instances_[instance];
        return instance;
    }
    void destroy_unit_physics(UnitPhysicsInstance* instance) override {
        log("destroy_unit_physics");
        for (physx::RigidActor* body : instances_[instance])
            body->release();
        instances_.erase(instance);
        delete instance;
    }
    Actor* create_unit_actor(UnitPhysicsInstance* instance, u32 index, const NodePoses* graph,
                             u64 owner) override {
        log("create_unit_actor " + std::to_string(index));
        UnitPhysicsActorRecord record = unit_physics_actors(instance->data)[index];
        i32 node = graph->find(record.node);
        ActorShapeDescription sphere{};
        sphere.kind = shape_kind_sphere;
        sphere.geometry.radius = 0.5f;
        sphere.material = default_material_values;
        sphere.filter = {1, 1};
        sphere.local_pose = Matrix4x4::identity();
        ActorCreationDescription description{{-1, -1, -1}, {-1, -1, -1}, 1, &sphere, {}};
        description.body = default_actor_template;
        description.body.flags = actor_template_dynamic;
        Actor* actor = create_actor(description, nullptr,
                                    node >= 0 ? graph->worlds[node] : Matrix4x4::identity(), owner,
                                    record.name, 0);
        if (actor) {
            actor->poses = graph;
            actor->node = node;
            data_actors_[actor] = instance;
        }
        return actor;
    }
    physx::RigidActor* release_actor(Actor* actor) override {
        log("release_actor");
        auto owner = data_actors_.find(actor);
        physx::RigidActor* body = real_->release_actor(actor);
        // A data actor's body stays with its instance, as a collection keeps it.
        if (owner != data_actors_.end()) {
            instances_[owner->second].push_back(body);
            data_actors_.erase(owner);
        }
        return body;
    }
    void init_unit_actor_velocity(UnitPhysicsInstance*, u32 index, const Matrix4x4& pose,
                                  bool wake) override {
        log("init_unit_actor_velocity " + std::to_string(index));
        velocity_pose = pose;
        velocity_wake = wake;
    }
    void break_unit_joints(UnitPhysicsInstance*, u32, UnitPhysicsInstance*, u32) override {}
    void break_joints(Actor* a, Actor* b) override { real_->break_joints(a, b); }
    Actor* create_actor(const ActorCreationDescription& description, ShapeFlagSource* flags,
                        const Matrix4x4& pose, u64 owner, u32 name,
                        u64 resource_name) override {
        // The actors live in the real world, which answers scripts about their owners.
        real_->set_owner_sink(owner_sink());
        return real_->create_actor(description, flags, pose, owner, name, resource_name);
    }
    Vehicle* create_vehicle(Actor* actor, const UnitActorTemplate*,
                            const VehicleDescription* description, const Matrix4x4& pose,
                            u64 owner, const NodePoses* graph, u32 value) override {
        log(std::string("create_vehicle ") +
            (actor ? IdHash32::to_string(IdHash32(actor->name)) : "none"));
        auto* vehicle =
            new Vehicle(default_allocator(), this, value, description->actor, owner);
        vehicle->poses = graph;
        vehicle->chassis_node = graph->find(description->chassis_node);
        for (const AttachedNodeDescription& attached : description->chassis_attached)
            vehicle->chassis_attached.push_back(
                {graph->find(attached.node), attached.mode});
        // A body of boxes stands for the chassis (shape 0) and the wheels, each at its position
        // from the chassis position, so that the poses the unit reads are the body's.
        physx::Physics& physics = *sdk_->physics();
        physx::RigidDynamic* body = physics.create_rigid_dynamic(px_transform_from_matrix4x4(pose));
        physx::Material* material = physics.create_material(0.5f, 0.5f, 0.0f);
        physx::BoxGeometry box{{0.5f, 0.5f, 0.5f}};
        body->create_shape(box, &material, 1, physx::Transform());
        for (const WheelDescription& wheel : description->wheels) {
            vehicle->wheels.push_back(WheelNodes(default_allocator()));
            WheelNodes& nodes = vehicle->wheels.back();
            nodes.node = graph->find(wheel.node);
            for (const AttachedNodeDescription& attached : wheel.attached)
                nodes.attached.push_back(
                    {graph->find(attached.node), attached.mode});
            Vector3 offset = {wheel.position.x - description->chassis_position.x,
                              wheel.position.y - description->chassis_position.y,
                              wheel.position.z - description->chassis_position.z};
            physx::Shape* shape = body->create_shape(
                box, &material, 1, {physx::Quat(), {offset.x, offset.y, offset.z}});
            vehicle->drive.wheel_bindings.push_back({body->nb_shapes() - 1, shape, offset});
        }
        material->release();
        vehicle->drive.body = body;
        body->get_shapes(&vehicle->drive.chassis_shape, 1, 0);
        vehicles_.push_back(vehicle);
        return vehicle;
    }
    void destroy_actor(Actor* actor) override { real_->destroy_actor(actor); }
    void destroy_vehicle(Vehicle* vehicle) override {
        log("destroy_vehicle");
        std::erase(vehicles_, vehicle);
        release_vehicle(vehicle);
    }
    void add_spawned_actor(Actor* actor) override { real_->add_spawned_actor(actor); }
    void remove_spawned_actor(Actor* actor) override { real_->remove_spawned_actor(actor); }
    void set_collision_filter(Actor* actor, const CollisionFilter& filter) override {
        real_->set_collision_filter(actor, filter);
    }
    u32 static_change_count() const override { return real_->static_change_count(); }
    JointRecord* create_joint(const JointDescription& description, Actor* a, Actor* b) override {
        auto name = [](Actor* actor) {
            return std::string(actor ? IdHash32::to_string(IdHash32(actor->name)) : "world");
        };
        log("create_joint " + name(a) + " " + name(b));
        auto* joint = new JointRecord;
        joint_descriptions[joint] = description;
        return joint;
    }
    void destroy_joint(JointRecord* joint) override {
        log("destroy_joint");
        joint_descriptions.erase(joint);
        delete joint;
    }
    Mover* create_mover(const MoverTemplate* mover_template, const Vector3& position,
                        u64 owner) override {
        log(std::string("create_mover ") + IdHash32::to_string(IdHash32(mover_template->name)));
        auto* mover = new Mover(MoverDescription{this, nullptr, mover_template, position, owner});
        movers_.push_back(mover);
        return mover;
    }
    void destroy_mover(Mover* mover) override {
        log("destroy_mover");
        std::erase(movers_, mover);
        delete mover;
    }
    void dispatch_debug_lines(StateReflectionStream* stream) override {
        real_->dispatch_debug_lines(stream);
    }
    void set_kinematic(Actor* actor, bool kinematic) override {
        real_->set_kinematic(actor, kinematic);
    }
    void raycast(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                 RaycastResult& result) override {
        real_->raycast(ray, filter, cache, result);
    }
    void raycast_any(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                     RaycastResult& result) override {
        real_->raycast_any(ray, filter, cache, result);
    }
    void raycast_all(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                     RaycastResult& result) override {
        real_->raycast_all(ray, filter, cache, result);
    }
    void overlap_any(const OverlapShape& shape, const QueryFilter& filter,
                     OverlapResult& result) override {
        real_->overlap_any(shape, filter, result);
    }
    void overlap_all(const OverlapShape& shape, const QueryFilter& filter,
                     OverlapResult& result) override {
        real_->overlap_all(shape, filter, result);
    }
    void sweep(const SweepShape& shape, const QueryFilter& filter, SweepResult& result) override {
        real_->sweep(shape, filter, result);
    }
    EventStream& events() override { return real_->events(); }
    ActorPool& actor_pool() override { return real_->actor_pool(); }
    MoverPool& mover_pool() override { return real_->mover_pool(); }
    void set_debug_draw(bool draw) override { real_->set_debug_draw(draw); }
    void set_debug_draw_pose(const Matrix4x4& pose) override { real_->set_debug_draw_pose(pose); }
    Allocator& allocator() override { return real_->allocator(); }
    void apply_wind(VectorField* field, const CollisionFilter& filter) override {
        real_->apply_wind(field, filter);
    }
    void set_observer(const Matrix4x4& pose) override { real_->set_observer(pose); }
    void post_event(const void* data, u32 type, u32 size) override {
        real_->post_event(data, type, size);
    }
    void create_materials() override { real_->create_materials(); }

    Matrix4x4 velocity_pose = Matrix4x4::identity();
    bool velocity_wake = false;

private:
    void log(std::string line) { log_->push_back(std::move(line)); }

    PhysicsSdk* sdk_;
    PhysicsWorld* real_;
    std::vector<std::string>* log_;
    std::map<UnitPhysicsInstance*, std::vector<physx::RigidActor*>> instances_;
    std::map<Actor*, UnitPhysicsInstance*> data_actors_;
    std::vector<Mover*> movers_;
    std::vector<Vehicle*> vehicles_;
};

// The SDK tests hand to worlds: every world it makes is a FakePhysicsWorld writing to calls.
class FakePhysicsSdk final : public PhysicsSdk {
public:
    FakePhysicsSdk() : PhysicsSdk(PhysxSettings{0, 0, 0, 0.0f}) {}

    PhysicsWorld* create_world(LineObjectSet& lines, const PhysicsSettings& settings) override {
        PhysicsWorld* real = PhysicsSdk::create_world(lines, settings);
        return real ? new FakePhysicsWorld(*this, real, calls) : nullptr;
    }
    void destroy_world(PhysicsWorld* world) override { delete world; }

    // Taken and forgotten.
    std::vector<std::string> take() {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

    std::vector<std::string> calls;
};

} // namespace korvalin::test
