// A world with a drivable floor and a small car or tank on it, for the vehicle tests: the
// properties (two drivable surfaces, two tire types), the floor, a body of a convex chassis box
// and convex wheels whose shapes name their nodes, and a description of typical numbers that a
// test changes before it builds.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/math/node_poses.h"
#include "foundation/text/id_hash.h"
#include "physics/unit_actor_template.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/data_fixture.h"
#include "tools/data_writer/physics_cooking.h"
#include "tools/data_writer/physics_properties_writer.h"

#include <string>
#include <vector>

namespace korvalin::test {

inline u32 id32(const char* name) {
    return IdHash32(name).id;
}

// Names of a test's scene graph, by node index: vehicles find their nodes by name only.
struct VehicleNodes {
    std::vector<u32> names;
    // Points into names, which stays the owner; graph_poses() sets the pointer and the count anew
    // before each use.
    NodePoses poses;
};

// The four leading numbers repeat the material lines in SetUp. The tests expect a floor of asphalt
// to read as drivable surface 0 and one of ice as surface 1, so keep both places in step.
constexpr MaterialValues asphalt = {1.0f, 1.0f, 0.0f, 1000.0f, 0, 0};
constexpr MaterialValues ice = {0.1f, 0.1f, 0.0f, 1000.0f, 0, 0};

class VehicleTest : public PhysicsWorldTest {
protected:
    // Left wheels have even indices and right wheels odd ones, the middle pair last. The order
    // matches places in wheeled(), and the first four make up the two axles.
    static constexpr const char* wheel_names[6] = {"wheel_fl", "wheel_fr", "wheel_rl",
                                                   "wheel_rr", "wheel_ml", "wheel_mr"};

    void SetUp() override {
        // The order of the lines gives the indices the tests look for: asphalt 0 and ice 1, normal
        // 0 and spiked 1. A tire_friction line has one value per surface in that order, so the
        // spiked tire has 1.2 on asphalt and 0.6 on ice.
        properties_data = data_writer::write_physics_properties(
            "material asphalt 1 1 0 1000\nmaterial ice 0.1 0.1 0 1000\n"
            "drivable_surface asphalt\ndrivable_surface ice\n"
            "tire_type normal\ntire_type spiked\n"
            "tire_friction normal 1.0 0.1\ntire_friction spiked 1.2 0.6\n");
        InputArchive archive = memory_archive(properties_data, default_allocator());
        u64 name = 1;
        properties = static_cast<PhysicsProperties*>(load_physics_properties_resource(
            nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        // Set before a world is made and cleared after the last one is gone, so no world or
        // vehicle of a test lives without the properties.
        set_global_physics_properties(properties);
        // A node's index is its place in this list: root 0, chassis 1, mirror 2, and the wheels
        // from 3, so wheel_rr is node 6.
        graph.names = {id32("root"), id32("chassis"), id32("mirror")};
        for (const char* wheel : wheel_names)
            graph.names.push_back(id32(wheel));
        // The numbers are half extents: the chassis spans 2 by 4 by 1, and a wheel is 0.3 wide
        // with a radius of 0.35.
        chassis_mesh = cook("box 1 2 0.5\n");
        wheel_mesh = cook("box 0.15 0.35 0.35\n");
        world = make();
        wheeled(4);
    }

    void TearDown() override {
        // Users go before what they use: vehicles before their bodies, bodies before their worlds,
        // and the meshes and properties after all of them. A vehicle a test destroys itself has to
        // leave this list first, which release() sees to.
        for (Vehicle* vehicle : vehicles)
            vehicle->world->destroy_vehicle(vehicle);
        // The world is stored with the actor, as floors and bodies may also stand in one of the
        // others.
        for (auto [in, actor] : actors)
            in->destroy_actor(actor);
        sdk.destroy_world(world);
        for (PhysxWorld* other : others)
            sdk.destroy_world(other);
        sdk.release_convex_mesh(chassis_mesh);
        sdk.release_convex_mesh(wheel_mesh);
        set_global_physics_properties(nullptr);
        unload_physics_properties_resource(nullptr, properties, default_allocator(), nullptr);
    }

    physx::ConvexMesh* cook(const char* text) {
        std::string blob = data_writer::cook_convex_mesh(text);
        return sdk.create_convex_mesh(blob.data(), u32(blob.size()));
    }

    // A four-wheel car of n wheels (the last n - 4 free, between the axles).
    void wheeled(u32 n) {
        // Starts from an empty description, so calling this again also undoes whatever a test
        // changed. n may be 6 at most, the length of wheel_names and places.
        description = VehicleDescription(default_allocator());
        VehicleDescription& d = description;
        d.flag = 1;
        d.actor = id32("body");
        d.type = id32("wheeled");
        d.chassis_node = id32("chassis");
        d.chassis_attached.push_back({id32("mirror"), 1});
        d.mass = 1500.0f;
        // The factor of a solid box: with the chassis' full extents, inertia about x is (4² + 1²)
        // · 1500 / 12 = 2125.
        d.inertia_factor = 1.0f / 12.0f;
        d.inertia_factor_z = 1.0f;
        d.peak_torque = 500.0f;
        d.max_omega = 600.0f;
        d.damping_full_throttle = 0.15f;
        d.damping_zero_throttle_clutch_engaged = 2.0f;
        d.damping_zero_throttle_clutch_disengaged = 0.35f;
        d.front_rear_split = 0.45f;
        d.front_left_right_split = d.rear_left_right_split = 0.5f;
        d.centre_bias = d.front_bias = d.rear_bias = 1.3f;
        d.auto_gears = 1;
        d.final_ratio = 4.0f;
        d.switch_time = 0.5f;
        // Reverse, neutral, then five forward gears. Script numbering calls them -1, 0 and 1 to 5.
        for (f32 ratio : {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f, 1.0f})
            d.gear_ratios.push_back(ratio);
        d.clutch_strength = 10.0f;
        d.ackermann_accuracy = 1.0f;
        // A wheeled vehicle uses the first five: accelerator, brake, handbrake and the two
        // steering inputs, which are the slower ones. A tank uses the first and the last four.
        const f32 rise[9] = {6, 6, 6, 2.5f, 2.5f, 6, 6, 6, 6};
        const f32 fall[9] = {10, 10, 10, 5, 5, 10, 10, 10, 10};
        std::copy(rise, rise + 9, d.rise_rates);
        std::copy(fall, fall + 9, d.fall_rates);
        // Pairs of speed and steering share: full lock at a standstill, half of it at speed 30.
        d.steer_speed_table.push_back({0.0f, 1.0f});
        d.steer_speed_table.push_back({30.0f, 0.5f});
        // Axles at y = 1.4 and -1.4 and wheels at x = 0.9 and -0.9 give the axle separation of 2.8
        // and the widths of 1.8 that the tests expect.
        const Vector3 places[6] = {{-0.9f, 1.4f, -0.4f},  {0.9f, 1.4f, -0.4f},
                                   {-0.9f, -1.4f, -0.4f}, {0.9f, -1.4f, -0.4f},
                                   {-0.9f, 0.0f, -0.4f},  {0.9f, 0.0f, -0.4f}};
        for (u32 i = 0; i < n; ++i) {
            d.wheels.push_back(WheelDescription(default_allocator()));
            WheelDescription& w = d.wheels.back();
            w.node = id32(wheel_names[i]);
            w.position = places[i];
            w.mass = 20.0f;
            w.max_brake_torque = 1500.0f;
            // The handbrake holds all wheels but the front pair, and only the front pair steers.
            w.max_handbrake_torque = i >= 2 ? 4000.0f : 0.0f;
            w.max_steer = i < 2 ? 0.6f : 0.0f;
            w.damping_rate = 0.25f;
            w.tire_type = id32("normal");
            w.lat_stiff_x = 2.0f;
            w.lat_stiff_y = 17.0f;
            w.long_stiffness = 1000.0f;
            w.max_compression = 0.3f;
            w.max_droop = 0.1f;
            w.spring_strength = 35000.0f;
            w.spring_damper_rate = 4500.0f;
            w.suspension_direction = {0.0f, 0.0f, -1.0f};
        }
    }

    // A tank of n wheels, left and right in turn, with the special drive model (thrusts -1 to 1).
    void tank(u32 n, const char* model = "special") {
        // Built on the car, then stripped of its steering: a tank turns by its thrusts. The empty
        // steer table would be refused for a wheeled vehicle but is accepted here.
        wheeled(n);
        description.type = id32("tank");
        description.tank_model = id32(model);
        description.steer_speed_table.clear();
        for (WheelDescription& w : description.wheels)
            w.max_steer = 0.0f;
    }

    // The floor: a static slab of material, top at z = 0.
    Actor* floor(PhysxWorld& in, const MaterialValues& material = asphalt) {
        // Half a height of 1 around z = -1 puts the top at 0. The slab reaches 200 to each side,
        // far more than the tests drive.
        ActorShapeDescription slab = box_shape({200, 200, 1}, 0, translation(0, 0, -1));
        slab.material = material;
        slab.filter = {1, 2};
        Actor* actor = create_actor(in, {slab});
        actors.push_back({&in, actor});
        return actor;
    }

    // The body: chassis box first, then the wheels, each shape on its node (its further word).
    Actor* body(PhysxWorld& in, const Matrix4x4& pose = translation(0, 0, 1)) {
        std::vector<ActorShapeDescription> shapes;
        // Made anew for each body, so the member describes the latest one only; a test that calls
        // create_vehicle itself must pass it with that body.
        actor_template = UnitActorTemplate(default_allocator());
        actor_template.name = id32("body");
        auto add = [&](physx::ConvexMesh* mesh, const Vector3& at, u32 node, u64 mask_a,
                       u64 mask_b) {
            ActorShapeDescription shape =
                shape_description(shape_kind_convex_mesh, 0, translation(at.x, at.y, at.z));
            shape.geometry.convex_mesh = mesh;
            // The floor has the words 1 and 2, the chassis 2 and 1: each one's second word names
            // the other's first. The wheels' second word is 0 and matches nothing.
            shape.filter = {mask_a, mask_b};
            shapes.push_back(shape);
            // Grows in step with shapes, so one index means the same shape in both. The chassis is
            // shape 0 and wheel i is shape i + 1.
            actor_template.shapes.push_back(UnitActorShape(default_allocator()));
            actor_template.shapes.back().kind = shape_kind_convex_mesh;
            actor_template.shapes.back().further_word = node;
        };
        // The chassis meets the floor; the wheels meet nothing and only feel the ground by rays.
        add(chassis_mesh, {0, 0, 0}, id32("chassis"), 2, 1);
        for (const WheelDescription& w : description.wheels)
            add(wheel_mesh, w.position, w.node, 4, 0);
        Actor* actor = create_actor(in, shapes, actor_template_dynamic, pose);
        actors.push_back({&in, actor});
        return actor;
    }

    // The vehicle of the description on a new body, its chassis node at pose.
    Vehicle* build(PhysxWorld& in, const Matrix4x4& pose = translation(0, 0, 1)) {
        // The chassis shape has no offset within the body, so the one pose serves for both. If no
        // vehicle comes of it, the body stays in actors and TearDown destroys it.
        Actor* actor = body(in, pose);
        Vehicle* vehicle = in.create_vehicle(actor, &actor_template, &description, pose, 0,
                                             graph_poses(), 7);
        if (vehicle)
            vehicles.push_back(vehicle);
        return vehicle;
    }
    Vehicle* build(const Matrix4x4& pose = translation(0, 0, 1)) { return build(*world, pose); }

    void release(Vehicle* vehicle) {
        // Leaves the list first, or TearDown would destroy the vehicle a second time. The body is
        // not touched and stays in its world.
        std::erase(vehicles, vehicle);
        vehicle->world->destroy_vehicle(vehicle);
    }

    const NodePoses* graph_poses() {
        // Taken afresh on each call, since growing names may move its memory.
        graph.poses.node_count = u32(graph.names.size());
        graph.poses.names = graph.names.data();
        return &graph.poses;
    }

    // Seconds of world updates at 60 Hz.
    void run(f32 seconds, PhysxWorld* in = nullptr) {
        // Adding a half rounds to the nearest step, so a product a hair below 180 still gives 180
        // updates for three seconds.
        for (int i = 0; i < int(seconds * 60.0f + 0.5f); ++i)
            (in ? in : world)->update(1.0f / 60.0f);
    }

    static Vector3 position(const Vehicle& vehicle) {
        return translation_of(vehicle.chassis_pose());
    }

    std::string properties_data;
    PhysicsProperties* properties = nullptr;
    VehicleNodes graph;
    physx::ConvexMesh* chassis_mesh = nullptr;
    physx::ConvexMesh* wheel_mesh = nullptr;
    PhysxWorld* world = nullptr;
    VehicleDescription description{default_allocator()};
    UnitActorTemplate actor_template{default_allocator()};
    std::vector<std::pair<PhysxWorld*, Actor*>> actors;
    std::vector<Vehicle*> vehicles;
    std::vector<PhysxWorld*> others; // destroyed after world
};

} // namespace korvalin::test
