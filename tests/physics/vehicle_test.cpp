/*
 * Checks vehicles from their description down to the PhysX objects that drive them. The drive
 * tests build a car or tank with the fixture, set inputs on its VehicleDrive, step the world and
 * read speeds, poses and wheel states; the script tests do the same through Lua's Vehicle table.
 * With input smoothing on, a setter only notes a target, and the world's update moves the drive's
 * input towards it. Vehicles also share state, namely their count, the friction table and a query
 * per scene, which several tests watch come and go.
 */
#include "physics/tire_friction_table.h"
#include "physics/vehicle.h"
#include "physics/vehicle_script.h"
#include "platform/physx/physx.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "tests/physics/vehicle_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

#include <cmath>

namespace korvalin {
namespace {

using test::id32;
using test::translation;

class VehicleDriveTest : public test::VehicleTest {};

f32 heading(const Vehicle& vehicle) {
    // The chassis' forward (y) axis, as an angle from +y toward +x.
    Matrix4x4 pose = vehicle.chassis_pose();
    // With x given before y, facing +x reads as atan2(1, 0), a quarter turn, so turning right
    // makes the heading grow.
    return std::atan2(pose.m[1][0], pose.m[1][1]);
}

// PhysX keeps wheel data in blocks of four: wheel 5 of a tank would be entry 1 of block 1.
physx::VehicleWheels4DynData& wheels(const Vehicle& vehicle, u32 block = 0) {
    return vehicle.drive.drive()->wheels4_dyn_data(block);
}

TEST_F(VehicleDriveTest, TakesItsValuesFromTheDescriptionAndTheMeshes) {
    // Each change goes to some wheels only, so the untouched ones show the default beside it. All
    // of it must be in place before build(), which reads the description.
    description.wheels[0].sprung_mass = 400.0f;
    description.wheels[1].radius_scale = 2.0f;
    description.wheels[2].friction_vs_slip.push_back(0.0f);
    description.wheels[2].friction_vs_slip.push_back(0.5f);
    description.wheels[3].tire_type = id32("spiked");
    description.wheels[1].tire_type = id32("no such tire");
    // The third pair, where the drive's table has room for eight; the free places are filled with
    // copies of it.
    description.steer_speed_table.push_back({60.0f, 0.25f});
    Vehicle* car = build(translation(3, 4, 1));
    ASSERT_NE(car, nullptr);
    physx::VehicleDrive4W& kit = *car->drive.drive_4w;
    const physx::VehicleWheelsSimData& w = kit.wheels_sim_data();

    // The chassis box spans (2, 4, 1): I = ((4² + 1²) k m, (2² + 1²) k m, (2² + 4²) k m kz).
    physx::RigidDynamic& body = *car->drive.body;
    EXPECT_FLOAT_EQ(body.mass(), 1500.0f);
    EXPECT_FLOAT_EQ(body.mass_space_inertia_tensor().x, 17.0f * 1500.0f / 12.0f);
    EXPECT_FLOAT_EQ(body.mass_space_inertia_tensor().y, 5.0f * 1500.0f / 12.0f);
    EXPECT_FLOAT_EQ(body.mass_space_inertia_tensor().z, 20.0f * 1500.0f / 12.0f);

    EXPECT_EQ(w.nb_wheels(), 4u);
    EXPECT_FLOAT_EQ(w.suspension_data(0).sprung_mass, 400.0f);
    // The share is the whole mass over the number of wheels, 1500 / 4 = 375; the 400 that wheel 0
    // asks for is not taken off first.
    EXPECT_FLOAT_EQ(w.suspension_data(1).sprung_mass, 1500.0f / 4.0f) << "0 shares the mass";
    EXPECT_FLOAT_EQ(w.wheel_data(0).radius, 0.35f);
    EXPECT_FLOAT_EQ(w.wheel_data(1).radius, 0.7f);
    EXPECT_FLOAT_EQ(w.wheel_data(0).width, 0.3f);
    // A solid cylinder's inertia, half of mass times radius squared: 0.5 · 20 · 0.35² = 1.225.
    EXPECT_FLOAT_EQ(w.wheel_data(0).moi, 0.5f * 20.0f * 0.35f * 0.35f);
    const auto& graph = w.tire_data(2).friction_vs_slip_graph;
    EXPECT_EQ(graph[0][1], 0.5f) << "two values replace the first point only";
    EXPECT_EQ(graph[1][0], 0.1f);
    EXPECT_EQ(graph[2][0], 1.0f);
    EXPECT_EQ(w.tire_data(3).type, 1u);
    EXPECT_EQ(w.tire_data(1).type, 0u) << "an unknown tire type is the first";
    EXPECT_FLOAT_EQ(w.wheel_centre_offset(2).y, -1.4f);
    // Wheel 3 maps to shape 4, because the chassis is shape 0.
    EXPECT_EQ(kit.wheel_shape_mapping(3), 4);

    const physx::VehicleDriveSimData4W& drive = kit.drive_sim_data_4w();
    EXPECT_FLOAT_EQ(drive.ackermann.front_width, 1.8f);
    EXPECT_FLOAT_EQ(drive.ackermann.rear_width, 1.8f);
    EXPECT_FLOAT_EQ(drive.ackermann.axle_separation, 2.8f);
    EXPECT_EQ(drive.gears.nb_ratios, 7u);
    EXPECT_EQ(car->drive.steer_table.nb_data_pairs, 8u);
    // Pairs lie flat as speed then share, so 2 * 7 is the speed of the eighth and last pair.
    EXPECT_EQ(car->drive.steer_table.data[2 * 7], 60.0f) << "the last pair repeats";
    EXPECT_EQ(car->drive.smoothing.rise_rates[3], 2.5f);
    EXPECT_EQ(car->drive.smoothing.fall_rates[4], 5.0f);

    // Placed at the chassis node's pose; at rest in first gear; the chassis and mirror nodes.
    EXPECT_NEAR(position(*car).x, 3.0f, 1e-5f);
    EXPECT_NEAR(position(*car).y, 4.0f, 1e-5f);
    EXPECT_EQ(car->drive.current_gear(), 1);
    EXPECT_EQ(car->drive.forward_gear_count(), 5);
    EXPECT_TRUE(car->drive.auto_gears());
    // Names are resolved to places in the fixture's graph: chassis 1, mirror 2, and the fourth
    // wheel 3 + 3 = 6.
    EXPECT_EQ(car->chassis_node, 1);
    ASSERT_EQ(car->chassis_attached.size(), 1u);
    EXPECT_EQ(car->chassis_attached[0].node, 2);
    EXPECT_EQ(car->wheel_node(3), 6);
    EXPECT_EQ(car->value, 7u);
    EXPECT_EQ(vehicle_count(), 1u);
    EXPECT_EQ(total_wheel_count(), 4u);
    u32 mask0, mask1;
    vehicle_filter_masks(mask0, mask1);
    // The first filter words combined: 2 from the chassis and 4 from the wheels.
    EXPECT_EQ(mask0, 6u) << "the chassis' and wheels' query words";
}

TEST_F(VehicleDriveTest, TankSmoothingTakesTheAcceleratorAndTheSideRates) {
    tank(4);
    // Nine different rates, so that each result tells which entry it was taken from.
    for (u32 i = 0; i < 9; ++i)
        description.rise_rates[i] = f32(i + 1);
    // From here the name means the vehicle and hides the fixture's tank(), which therefore has to
    // be called before.
    Vehicle* tank = build();
    ASSERT_NE(tank, nullptr);
    EXPECT_TRUE(tank->drive.is_tank());
    EXPECT_EQ(tank->drive.drive_tank->drive_model(), physx::tank_model_special);
    // Entries 0 and 5 to 8. Those between are the car's brake, handbrake and steering rates, which
    // a tank has no use for.
    const f32 expected[5] = {1, 6, 7, 8, 9};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(tank->drive.smoothing.rise_rates[i], expected[i]) << i;
    EXPECT_EQ(tank->drive.steer_table.nb_data_pairs, 0u);
}

TEST_F(VehicleDriveTest, GearsInScriptNumbering) {
    Vehicle* car = build();
    VehicleDrive& drive = car->drive;
    // Gears run from -1 to 30, that is 32 ratios with reverse and neutral counted. A gear outside
    // the range is refused and leaves the current one in place.
    EXPECT_FALSE(drive.set_gear(31));
    EXPECT_FALSE(drive.set_gear(-2));
    EXPECT_EQ(drive.current_gear(), 1);
    // The limit is the range, not the car's own gears: 30 is taken although this car has five
    // forward gears.
    ASSERT_TRUE(drive.set_gear(30));
    drive.gear_up();
    EXPECT_EQ(drive.current_gear(), 30) << "no gear above the highest";
    ASSERT_TRUE(drive.set_gear(-1));
    drive.gear_down();
    EXPECT_EQ(drive.current_gear(), -1) << "no gear below reverse";
    drive.gear_up();
    EXPECT_EQ(drive.current_gear(), 0);
    // PhysX counts from reverse = 0, so neutral is 1. The target must follow the current gear, or
    // the drive would start shifting back to the old one.
    EXPECT_EQ(drive.drive()->drive_dyn_data().target_gear, 1u) << "both gears change at once";
}

TEST_F(VehicleDriveTest, SettersReachTheDriveThroughSmoothingOrAtOnce) {
    floor(*world);
    Vehicle* car = build();
    // A reference to the drive's live data, so the later checks see each change without fetching
    // it again.
    const physx::VehicleDriveDynData& inputs = car->drive.drive()->drive_dyn_data();
    car->drive.set_brake(1.0f);
    // Smoothing is on by default, so the setter alone moves nothing in the drive.
    EXPECT_EQ(inputs.analog_input(physx::drive_4w_analog_brake), 0.0f);
    world->update(1.0f / 60.0f);
    // The brake rises by 6 per second, so one step of 1/60 s takes it from 0 to 0.1.
    EXPECT_FLOAT_EQ(inputs.analog_input(physx::drive_4w_analog_brake), 6.0f / 60.0f)
        << "one substep at the brake's rise rate";

    car->drive.set_input_smoothing(false);
    car->drive.set_handbrake(1.0f);
    car->drive.set_steer(-0.5f);
    EXPECT_EQ(inputs.analog_input(physx::drive_4w_analog_handbrake), 1.0f);
    // Steering goes with its sign into the right input alone; the left one stays 0.
    EXPECT_EQ(inputs.analog_input(physx::drive_4w_analog_steer_right), -0.5f);
    EXPECT_EQ(inputs.analog_input(physx::drive_4w_analog_steer_left), 0.0f);

    // Each kind takes only its own setters; both take the accelerator.
    struct Case {
        void (VehicleDrive::*set)(f32);
        u32 input;
        bool wheeled, tank;
    };
    // The accelerator is input 0 for cars and tanks alike. The other inputs belong to one kind,
    // and a setter of the wrong kind must leave the drive's input at 0.
    const Case cases[] = {
        {&VehicleDrive::set_accelerator, 0, true, true},
        {&VehicleDrive::set_brake, physx::drive_4w_analog_brake, true, false},
        {&VehicleDrive::set_handbrake, physx::drive_4w_analog_handbrake, true, false},
        {&VehicleDrive::set_steer, physx::drive_4w_analog_steer_right, true, false},
        {&VehicleDrive::set_left_brake, physx::drive_tank_analog_left_brake, false, true},
        {&VehicleDrive::set_right_brake, physx::drive_tank_analog_right_brake, false, true},
        {&VehicleDrive::set_left_thrust, physx::drive_tank_analog_left_thrust, false, true},
        {&VehicleDrive::set_right_thrust, physx::drive_tank_analog_right_thrust, false, true},
    };
    tank(4);
    Vehicle* tank = build(translation(10, 0, 1));
    for (Vehicle* vehicle : {car, tank}) {
        bool is_tank = vehicle == tank;
        for (const Case& c : cases) {
            vehicle->drive.set_input_smoothing(false);
            physx::VehicleDriveDynData& dyn = vehicle->drive.drive()->drive_dyn_data();
            // Overwrites the data in place, so that the value of the case before cannot pass for
            // this one's; the reference stays good.
            dyn = physx::VehicleDriveDynData();
            (vehicle->drive.*c.set)(0.75f);
            EXPECT_EQ(dyn.analog_input(c.input), (is_tank ? c.tank : c.wheeled) ? 0.75f : 0.0f)
                << (is_tank ? "tank " : "car ") << c.input;
        }
    }
    tank->drive.set_input_smoothing(true);
    tank->drive.set_left_thrust(0.5f);
    // With smoothing on again the thrust waits in tank_input, where entry 3 is the left thrust.
    EXPECT_EQ(tank->drive.tank_input->analog[3], 0.5f);
}

TEST_F(VehicleDriveTest, ACarOnTheFloorComesToRestDrivesTurnsAndStops) {
    floor(*world);
    Vehicle* car = build();
    run(3.0f);
    Vector3 rest = position(*car);
    // With the springs at rest the wheel centres are 0.4 below the body and the wheels reach 0.35
    // further, which puts the body near 0.75. Lying on its chassis it would be at 0.5.
    EXPECT_GT(rest.z, 0.7f);
    EXPECT_LT(rest.z, 1.0f);
    EXPECT_FALSE(car->drive.in_air());
    EXPECT_NEAR(wheels(*car).jounce[0], 0.0f, 0.02f) << "the springs carry the sprung mass";
    EXPECT_EQ(wheels(*car).surface_type[0], 0u);
    run(2.0f);
    EXPECT_NEAR(position(*car).z, rest.z, 0.01f);
    EXPECT_NEAR(position(*car).y, rest.y, 0.01f) << "it stays where it came to rest";

    car->drive.set_accelerator(1.0f);
    run(3.0f);
    EXPECT_GT(car->drive.forward_speed(), 3.0f);
    EXPECT_GT(position(*car).y, rest.y + 3.0f);
    EXPECT_NEAR(heading(*car), 0.0f, 0.05f) << "straight ahead";
    EXPECT_GT(wheels(*car).wheel_speed[0], 0.0f);
    EXPECT_GT(car->drive.engine_rotation_speed(), 0.0f);

    // The accelerator stays down through the turn, since a car at rest would not change its
    // heading.
    car->drive.set_steer(1.0f);
    run(1.0f);
    EXPECT_GT(heading(*car), 0.2f) << "steering right turns right";
    // In a right turn the right wheel, 1, is the inner one and has the tighter circle to follow.
    EXPECT_GT(wheels(*car).steer_angle[1], wheels(*car).steer_angle[0])
        << "the inner wheel turns further";

    car->drive.set_steer(0.0f);
    car->drive.set_accelerator(0.0f);
    car->drive.set_handbrake(1.0f);
    run(5.0f);
    EXPECT_NEAR(car->drive.forward_speed(), 0.0f, 0.1f) << "the handbrake stops it";
    // Wheel 2 is looked at because the handbrake acts on the rear wheels, not on the front ones.
    EXPECT_NEAR(wheels(*car).wheel_speed[2], 0.0f, 0.2f);
}

// The speed is read in the frame the tires push in: whichever way the car was put down, full
// throttle reads a positive forward speed and carries it along its own forward axis.
TEST_F(VehicleDriveTest, DrivenForwardAtAnyHeadingItReadsPositiveAndAdvancesAlongItsForward) {
    floor(*world);
    f32 x = -45.0f; // cars 30 m apart: the bodies of those done stay where they stopped
    for (f32 angle : {0.0f, 1.5707963f, 3.1415927f, -2.3561945f}) {
        SCOPED_TRACE(angle);
        // Forward (the y row) at the angle from +y toward +x; x stays to its right.
        Matrix4x4 pose = translation(x, 0, 1);
        x += 30.0f;
        // Row 1 becomes the forward axis (s, c) and row 0 the right axis (c, -s). At a quarter
        // turn, forward is (1, 0), along +x.
        f32 s = std::sin(angle), c = std::cos(angle);
        pose.m[0][0] = c, pose.m[0][1] = -s;
        pose.m[1][0] = s, pose.m[1][1] = c;
        Vehicle* car = build(pose);
        ASSERT_NE(car, nullptr);
        run(2.0f);
        Vector3 start = position(*car);
        car->drive.set_accelerator(1.0f);
        run(3.0f);
        Vector3 now = position(*car);
        // The way covered, split over the start's axes: along is its part on (s, c), across its
        // part on (c, -s). For a straight run across stays within a twentieth of along.
        f32 along = (now.x - start.x) * s + (now.y - start.y) * c;
        f32 across = (now.x - start.x) * c - (now.y - start.y) * s;
        EXPECT_GT(car->drive.forward_speed(), 3.0f);
        EXPECT_GT(along, 3.0f);
        EXPECT_LT(std::fabs(across), 0.05f * along);
        EXPECT_NEAR(car->drive.sideways_speed(), 0.0f, 0.1f);
        // Only the vehicle goes; without it the body is no longer driven and the next car is
        // tested alone.
        release(car);
    }
}

TEST_F(VehicleDriveTest, AFallingCarIsInTheAir) {
    floor(*world);
    Vehicle* car = build(translation(0, 0, 20));
    run(0.5f);
    EXPECT_TRUE(car->drive.in_air());
    EXPECT_LT(car->drive.drive()->compute_forward_speed(), 0.01f);
    // The suspension rays do not reach the floor from this height, so the wheel has no surface to
    // name.
    EXPECT_EQ(wheels(*car).surface_type[0], physx::vehicle_unknown_surface);
}

TEST_F(VehicleDriveTest, TankThrustsGoStraightOrTurnOnTheSpot) {
    tank(6);
    floor(*world);
    Vehicle* tank = build();
    run(2.0f);
    Vector3 start = position(*tank);
    // Stays at 1 for the whole test. The thrusts only share out what the engine gives, so letting
    // go here would also stop the turn below.
    tank->drive.set_accelerator(1.0f);
    tank->drive.set_left_thrust(1.0f);
    tank->drive.set_right_thrust(1.0f);
    run(3.0f);
    EXPECT_GT(position(*tank).y, start.y + 2.0f);
    EXPECT_NEAR(heading(*tank), 0.0f, 0.05f);

    // Brought to a stop first, so that the distance measured below comes from the turn and not
    // from rolling on.
    tank->drive.set_left_thrust(0.0f);
    tank->drive.set_right_thrust(0.0f);
    tank->drive.set_left_brake(1.0f);
    tank->drive.set_right_brake(1.0f);
    run(3.0f);
    Vector3 stopped = position(*tank);
    tank->drive.set_left_brake(0.0f);
    tank->drive.set_right_brake(0.0f);
    tank->drive.set_left_thrust(1.0f);
    // A negative thrust needs the special drive model, which the fixture's tank() picks unless
    // told otherwise.
    tank->drive.set_right_thrust(-1.0f);
    run(3.0f);
    EXPECT_GT(std::fabs(heading(*tank)), 0.3f) << "opposite thrusts turn it";
    Vector3 turned = position(*tank);
    EXPECT_LT(std::hypot(turned.x - stopped.x, turned.y - stopped.y), 1.0f) << "on the spot";
    // The heading jumps from half a turn to minus half a turn, so the sign is only good while the
    // tank turns less than that in the three seconds. Longer runs or stronger engines would need
    // another measure.
    EXPECT_GT(heading(*tank), 0.0f) << "left forward, right back: a turn to the right";
}

TEST_F(VehicleDriveTest, AWorldStepsOnlyItsOwnDynamicVehicles) {
    floor(*world);
    PhysxWorld* other = make();
    others.push_back(other);
    floor(*other);
    Vehicle* here = build();
    Vehicle* there = build(*other);
    Vehicle* kinematic = build(translation(10, 0, 1));
    ASSERT_TRUE(here && there && kinematic);
    EXPECT_EQ(total_wheel_count(), 12u);
    // Capacity counts wheels: two vehicles of four in this world make 8, the one in the other
    // world 4.
    EXPECT_EQ(vehicle_scene_query(world->scene())->capacity, 8u) << "a query per scene";
    EXPECT_EQ(vehicle_scene_query(other->scene())->capacity, 4u);
    // Shares a world with here, so only its kinematic flag can be the reason that it is not
    // stepped.
    kinematic->drive.body->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
    for (Vehicle* vehicle : {here, there, kinematic})
        vehicle->drive.set_brake(1.0f);
    run(2.0f);
    // The smoothed brake serves as a step counter: it moves only when the vehicle is updated, and
    // two seconds at 6 per second are more than enough to reach 1.
    auto brake = [](Vehicle* v) {
        return v->drive.drive()->drive_dyn_data().analog_input(physx::drive_4w_analog_brake);
    };
    EXPECT_EQ(brake(here), 1.0f);
    EXPECT_EQ(brake(there), 0.0f) << "the other world's vehicle waits for its world";
    EXPECT_EQ(brake(kinematic), 0.0f);
    run(2.0f, other);
    EXPECT_EQ(brake(there), 1.0f);
    EXPECT_GT(position(*there).z, 0.7f) << "it stands on its own world's floor";

    release(there);
    // A scene's query goes with the last vehicle in that scene, while the query of the other scene
    // keeps its size.
    EXPECT_EQ(vehicle_scene_query(other->scene()), nullptr);
    EXPECT_EQ(vehicle_scene_query(world->scene())->capacity, 8u);
}

TEST_F(VehicleDriveTest, EveryWorldsGroundIsKnownToTheSharedFrictionTable) {
    floor(*world, test::ice);
    PhysxWorld* other = make();
    others.push_back(other);
    floor(*other, test::ice);
    Vehicle* here = build();
    Vehicle* there = build(*other);
    ASSERT_TRUE(here && there);
    run(1.0f);
    run(1.0f, other);
    for (Vehicle* car : {here, there}) {
        // Each world has materials of its own, and the one table must know both sets. If it knew
        // only the first world's, the car in the second would not find ice under its wheels.
        EXPECT_EQ(wheels(*car).surface_type[0], 1u) << "ice, the second drivable surface";
        EXPECT_FLOAT_EQ(wheels(*car).friction[0], 0.1f) << "the normal tire's friction on ice";
    }
    EXPECT_EQ(tire_friction_table()->nb_surfaces(), 4u) << "both surfaces of both worlds";

    // A world that goes takes its materials out of the table.
    PhysxWorld* passing = make();
    // Called directly, as no vehicle is built in this world. Its two surfaces bring the table from
    // 4 to 6.
    passing->create_materials();
    EXPECT_EQ(tire_friction_table()->nb_surfaces(), 6u);
    // Destroyed here and therefore never put into others, which TearDown would destroy again.
    sdk.destroy_world(passing);
    EXPECT_EQ(tire_friction_table()->nb_surfaces(), 4u);
}

TEST_F(VehicleDriveTest, TheLastVehicleTakesTheSharedStateAlongAndTheNextRebuildsIt) {
    floor(*world);
    Vehicle* car = build();
    EXPECT_TRUE(tire_friction_table_exists());
    const physx::VehicleDrivableSurfaceToTireFrictionPairs* table = tire_friction_table();
    EXPECT_EQ(table->nb_surfaces(), 2u) << "the world made both surfaces' materials";
    // Surface first, then tire type: the spiked tire, 1, on asphalt, 0.
    EXPECT_FLOAT_EQ(table->type_pair_friction(0, 1), 1.2f);
    release(car);
    EXPECT_FALSE(tire_friction_table_exists());
    EXPECT_EQ(vehicle_count(), 0u);
    EXPECT_EQ(vehicle_scene_query(world->scene()), nullptr);

    // The shared state has just gone with the last vehicle, so this build has to set it up from
    // nothing.
    car = build();
    ASSERT_NE(car, nullptr);
    EXPECT_TRUE(tire_friction_table_exists());

    // Without a table the wheels feel the ground but nothing holds the car up or drives it.
    release_tire_friction_table();
    car->drive.set_accelerator(1.0f);
    run(2.0f);
    EXPECT_TRUE(wheels(*car).hit[0]);
    // The chassis is 0.5 high below its centre, so lying on the floor it reads about 0.5, against
    // some 0.75 on its springs.
    EXPECT_LT(position(*car).z, 0.6f) << "it sits on its chassis";
    EXPECT_NEAR(car->drive.forward_speed(), 0.0f, 0.05f);
}

TEST_F(VehicleDriveTest, ADamagedDescriptionMakesNoVehicleAndSaysWhy) {
    struct Case {
        const char* why;
        void (*damage)(VehicleDescription&, test::VehicleTest&);
    };
    // Each case breaks one rule of an otherwise good car. The two cases that name the mirror work
    // because that node exists in the graph but carries no shape; the last swaps two nodes, so
    // both wheels have shapes but in the wrong order.
    const Case cases[] = {
        {"its type is neither wheeled nor tank",
         [](VehicleDescription& d, test::VehicleTest&) { d.type = id32("boat"); }},
        {"its tank model is neither standard nor special",
         [](VehicleDescription& d, test::VehicleTest&) {
             d.type = id32("tank");
             d.tank_model = id32("fancy");
         }},
        {"a wheeled vehicle needs at least 4 wheels",
         [](VehicleDescription& d, test::VehicleTest&) { d.wheels.pop_back(); }},
        {"it needs 3 to 32 gear ratios",
         [](VehicleDescription& d, test::VehicleTest&) { d.gear_ratios.resize(2); }},
        {"it needs 3 to 32 gear ratios",
         [](VehicleDescription& d, test::VehicleTest&) { d.gear_ratios.resize(33); }},
        {"a wheel has more than 6 friction values",
         [](VehicleDescription& d, test::VehicleTest&) { d.wheels[1].friction_vs_slip.resize(8); }},
        {"its steer table needs 1 to 8 pairs",
         [](VehicleDescription& d, test::VehicleTest&) { d.steer_speed_table.clear(); }},
        {"its steer table needs 1 to 8 pairs",
         [](VehicleDescription& d, test::VehicleTest&) { d.steer_speed_table.resize(9); }},
        {"no shape is on its chassis node",
         [](VehicleDescription& d, test::VehicleTest&) { d.chassis_node = id32("mirror"); }},
        {"a wheel has no shape on its node",
         [](VehicleDescription& d, test::VehicleTest&) { d.wheels[2].node = id32("mirror"); }},
        {"its wheels are not in shape order",
         [](VehicleDescription& d, test::VehicleTest&) {
             std::swap(d.wheels[0].node, d.wheels[1].node);
         }},
    };
    // The floor has to be made first, as the end of the test takes it from the front of actors.
    floor(*world);
    for (const Case& c : cases) {
        // Gives back a good description after the damage of the case before. The world is never
        // stepped here, so the bodies can pile up in one place.
        wheeled(4);
        Actor* actor = body(*world);
        // Comes after body(), which takes its shapes from the description. Damaged earlier, the
        // body would follow the wrong node names and the mismatch would be gone.
        c.damage(description, *this);
        // A new capture for each case, so that a message from an earlier one cannot satisfy the
        // check.
        test::LogCapture log;
        EXPECT_EQ(world->create_vehicle(actor, &actor_template, &description, translation(0, 0, 1),
                                        0, graph_poses(), 0),
                  nullptr)
            << c.why;
        EXPECT_TRUE(log.contains(std::string("create_vehicle: no vehicle: ") + c.why)) << c.why;
    }
    // The body itself must do: dynamic, and convex where the chassis and wheels are.
    wheeled(4);
    // The floor is a static actor, so the refusal has to come from its kind; the description is
    // whole again.
    Actor* ground = actors.front().second;
    test::LogCapture log;
    EXPECT_EQ(world->create_vehicle(ground, &actor_template, &description, translation(0, 0, 1),
                                    0, graph_poses(), 0),
              nullptr);
    EXPECT_TRUE(log.contains("its actor is not a rigid dynamic body"));
    EXPECT_EQ(vehicle_count(), 0u);
}

} // namespace
} // namespace korvalin

namespace korvalin {
namespace {

class VehicleScriptTest : public test::VehicleTest {
protected:
    void SetUp() override {
        VehicleTest::SetUp();
        register_vehicle_script_api(lua);
    }
    // The floats of the temporary a global holds.
    const f32* global_floats(const char* name, TempKind kind) {
        lua_getglobal(lua.state(), name);
        const f32* floats = find_temporary_floats(lua.state(), -1, kind);
        // Takes the value off the stack only; the global goes on holding the temporary that floats
        // points into. The result is null if the global is not of the kind asked for.
        lua_pop(lua.state(), 1);
        return floats;
    }
    // Lua gets the bare pointer and owns nothing; the fixture still destroys what it points to.
    void put(const char* name, void* pointer) {
        push_script_pointer(lua.state(), pointer);
        lua_setglobal(lua.state(), name);
    }

    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(VehicleScriptTest, DrivesAndReadsAVehicleFromLua) {
    floor(*world);
    Vehicle* car = build();
    // Replaces the description after the car has been built from it, so the order of these lines
    // matters.
    tank(4);
    Vehicle* tank = build(translation(10, 0, 1));
    put("car", car);
    put("tank", tank);
    // The actors stand in the order they were made: the floor 0, the car's body 1, the tank's body
    // 2.
    put("body", actors[1].second);
    run(2.0f);
    // Beyond the plain reads, the script pins down the lenient cases. A refused gear returns no
    // value and changes nothing, wheel indices start at 0, reading wheel 4 or -1 gives nil, and
    // setting wheel 9 is ignored without an error.
    EXPECT_EQ(test::run_lua(lua, "assert(Vehicle.has_wheeled_physics(car))\n"
                                 "assert(not Vehicle.has_tank_physics(car))\n"
                                 "assert(Vehicle.has_tank_physics(tank))\n"
                                 "assert(Vehicle.actor(car) == body)\n"
                                 "assert(Vehicle.num_wheels(car) == 4)\n"
                                 "assert(Vehicle.num_forward_gears(car) == 5)\n"
                                 "assert(Vehicle.current_gear(car) == 1)\n"
                                 "assert(select('#', Vehicle.set_gear(car, 31)) == 0)\n"
                                 "assert(Vehicle.current_gear(car) == 1)\n"
                                 "Vehicle.set_gear(car, 3)\n"
                                 "Vehicle.set_gear_up(car, false)\n"
                                 "assert(Vehicle.current_gear(car) == 4)\n"
                                 "Vehicle.set_gear_down(car)\n"
                                 "Vehicle.set_gear(car, 1)\n"
                                 "assert(not Vehicle.is_in_air(car))\n"
                                 "assert(Vehicle.tire_drivable_surface_index(car, 0) == 0)\n"
                                 "assert(Vehicle.suspension_force(car, 3) > 0)\n"
                                 "assert(Vehicle.tire_friction(car, 4) == nil)\n"
                                 "assert(Vehicle.steer_angle(car, -1) == nil)\n"
                                 "Vehicle.set_wheel_rotation_speed(car, 9, 5)\n"
                                 "Vehicle.set_wheel_rotation_angle(car, 2, 1.5)\n"
                                 "assert(Vehicle.wheel_rotation_angle(car, 2) == 1.5)\n"
                                 "Vehicle.set_wheeled_steer(tank, 1)\n"
                                 "Vehicle.set_auto_gears_enabled(car, false)\n"
                                 "assert(not Vehicle.is_auto_gears_enabled(car))\n"
                                 "Vehicle.set_input_smoothing_enabled(car, false)\n"
                                 "Vehicle.set_accelerator(car, 1)\n"),
              "");
    // The script turned smoothing off before it pressed the accelerator, so the input is there
    // without an update.
    EXPECT_EQ(car->drive.drive()->drive_dyn_data().analog_input(0), 1.0f);
    // Entries 3 and 4 are a car's steering but a tank's thrusts, so a steer call let through would
    // drive the tank's tracks.
    EXPECT_EQ(tank->drive.tank_input->analog[3], 0.0f) << "a tank does not steer";
    EXPECT_EQ(tank->drive.drive()->drive_dyn_data().analog_input(4), 0.0f);
    run(2.0f);
    // The chassis pose is the chassis shape's: the body carries it with its local pose.
    Matrix4x4 pose = car->chassis_pose();
    ASSERT_EQ(test::run_lua(lua, "p = Vehicle.position(car)\nq = Vehicle.rotation(car)\n"
                                 "f = Vehicle.forward(car)\n"
                                 "speed = Vehicle.forward_speed(car)\n"),
              "");
    const f32* p = global_floats("p", TempKind::vector3);
    const f32* q = global_floats("q", TempKind::quaternion);
    const f32* f = global_floats("f", TempKind::vector3);
    ASSERT_TRUE(p && q && f);
    EXPECT_EQ(p[1], pose.m[3][1]);
    EXPECT_EQ(p[2], pose.m[3][2]);
    EXPECT_EQ(f[1], pose.m[1][1]);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-5f);
    EXPECT_GT(std::stod(test::eval_lua(lua, "speed", "tostring")), 1.0);

    // Wrong arguments raise an error that names the function and the argument. The body is a real
    // object but no vehicle, so having a pointer is not enough to pass.
    const struct {
        const char* call;
        const char* message;
    } refused[] = {
        {"Vehicle.forward_speed(nil)", "Vehicle.forward_speed: argument 1 must be a vehicle."},
        {"Vehicle.set_gear(body, 1)", "Vehicle.set_gear: argument 1 must be a vehicle."},
        {"Vehicle.set_accelerator(car, 'full')",
         "Vehicle.set_accelerator: argument 2 must be a number."},
        {"Vehicle.steer_angle(car, 0.5)", "Vehicle.steer_angle: argument 2 must be an integer."},
        {"Vehicle.add_force(car, 5)", "Vehicle.add_force: argument 2 must be a Vector3."},
    };
    // Searches within the error text, so anything Lua puts around the message does no harm.
    for (const auto& r : refused)
        EXPECT_NE(test::run_lua(lua, r.call).find(r.message), std::string::npos) << r.call;
    release(car);
    // The global still holds the old pointer. The call must recognise it as no longer a vehicle
    // instead of reading through it.
    EXPECT_NE(test::run_lua(lua, "Vehicle.num_wheels(car)").find("must be a vehicle"),
              std::string::npos)
        << "a released vehicle is no vehicle";
}

} // namespace
} // namespace korvalin
