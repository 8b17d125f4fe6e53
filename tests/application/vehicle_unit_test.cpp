// A car unit written by the data writer's vehicle shortcut, spawned into a world of the real
// physics layer and driven from Lua through the Unit and Vehicle tables.
#include "physics/physics_sdk.h"
#include "physics/vehicle.h"
#include "physics/vehicle_script.h"
#include "script/math/math_tables.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/unit_script.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvalin {
namespace {

// The road's mask_a shares no bit with the car's shapes, so the suspension rays stop on it;
// the chassis meets it, the wheels meet nothing and feel it only through their rays.
const char* properties = "material asphalt 1 1 0 1000\n"
                         "drivable_surface asphalt\n"
                         "tire_type normal\n"
                         "tire_friction normal 1.0\n"
                         "actor_template fixed\n"
                         "actor_template vehicle dynamic mass 1500\n"
                         "shape_template ground mask_a 0x1 mask_b 0x2\n"
                         "shape_template chassis mask_a 0x4 mask_b 0x1\n"
                         "shape_template wheel mask_a 0x8 mask_b 0x0\n";

// Its names refer to the properties above: the fixed template lacks the dynamic keyword the
// vehicle template has, and asphalt is the one drivable surface.
const char* road = "node root\n"
                   "actor road template=fixed node=root\n"
                   "shape kind=1 material=asphalt template=ground position=0.0,0.0,-0.5 "
                   "params=100.0,100.0,0.5\n";

// Without create=1 the unit spawns with no vehicle until a script calls Unit.create_vehicle. The
// shape templates decide contact with the road: the chassis mask_b 0x1 matches the ground's mask_a
// 0x1, while the wheel's mask_b is 0x0.
const char* car = "simple_vehicle body material=asphalt chassis_shape=chassis wheel_shape=wheel "
                  "tire_type=normal\n";

// Made with the unit, from the same shortcut.
const char* tank = "simple_vehicle hull type=tank create=1 material=asphalt chassis_shape=chassis "
                   "wheel_shape=wheel\n";

// Holds a physics layer, a world and a Lua state with the unit and vehicle functions. Members are
// destroyed in reverse order, so the Lua state goes first, then the host, then the kit with its
// world, and the SDK after them. A new member that points to another belongs below it.
struct VehicleUnit : ::testing::Test {
    VehicleUnit() {
        // Brought in as the application brings units in, which makes their shapes' meshes.
        for (auto [name, text] :
             {std::pair{"units/road", road}, {"units/car", car}, {"units/tank", tank}}) {
            kit.add_unit(name, text);
            bring_in_unit_resource(&installed, kit.resource(name));
        }
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = 64;
        lua = std::make_unique<LuaEnvironment>(default_allocator(), nullptr, settings);
        register_math_tables(*lua);
        // The call leaves the table on the Lua stack, so it is popped to keep the stack level.
        lua->get_or_create_table("World");
        lua_pop(lua->state(), 1);
        register_unit_script_api(*lua, host);
        register_vehicle_script_api(*lua);
    }

    // Undoes the constructor's bring-in for the same three names. This body runs before members
    // are destroyed, so the kit and the SDK are still there for it.
    ~VehicleUnit() {
        for (const char* name : {"units/road", "units/car", "units/tank"})
            bring_out_unit_resource(&installed, kit.resource(name));
    }

    // Spawns the named resource and also stores a reference to the unit in a Lua global, so that
    // C++ and script work on the same unit. lua_setglobal pops the pushed reference.
    Unit* spawn(const char* global, const char* name) {
        Unit* unit = kit.spawn(name);
        EXPECT_NE(unit, nullptr);
        push_unit_reference(lua->state(), unit);
        lua_setglobal(lua->state(), global);
        return unit;
    }
    // Steps the world at a fixed 1/60 s. Adding 0.5 rounds to the nearest count, so a product just
    // below a whole number loses no step: 0.5 s gives int(30.5), which is 30 steps, and 2 s gives
    // 120.
    void run_seconds(f32 seconds) {
        for (int i = 0; i < int(seconds * 60.0f + 0.5f); ++i)
            kit.world->update(1.0f / 60.0f, 1.0f / 60.0f);
    }
    std::string run(const std::string& source) { return test::run_lua(*lua, source); }
    // The result goes through Lua's tostring and back, so the expression must yield a number;
    // std::stod throws on text such as nil.
    f64 number(const std::string& expression) {
        return std::stod(test::eval_lua(*lua, expression, "tostring"));
    }

    test::GlobalPhysicsProperties global{properties};
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    // The resource calls take the address of a pointer to the SDK, so the pointer needs a variable
    // of its own.
    PhysicsSdk* installed = &sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    // The Lua state keeps a pointer to it: made first, gone last.
    test::ListedWorlds host;
    std::unique_ptr<LuaEnvironment> lua;
};

// One car goes through its whole life in order: creation, settling, driving off, braking,
// reversing and destruction. The Lua globals v and rest carry over from one script run to the
// next.
TEST_F(VehicleUnit, ACarFromWriterDataIsCreatedByScriptAndDrivesByItsRules) {
    spawn("road", "units/road");
    Unit* unit = spawn("car", "units/car");
    ASSERT_EQ(unit->current_vehicle(), nullptr) << "the shortcut leaves creation to the script";
    // An empty string means the script ran without an error, so a failed Lua assert shows up as
    // its message. The second creation returns a value that is not v, leaves v as the unit's
    // vehicle, and raises an error when used.
    ASSERT_EQ(run("v = Unit.create_vehicle(car)\n"
                  "assert(Unit.vehicle(car) == v)\n"
                  "assert(Vehicle.has_wheeled_physics(v))\n"
                  "assert(Vehicle.num_wheels(v) == 4)\n"
                  "assert(Vehicle.num_forward_gears(v) == 5)\n"
                  "assert(Vehicle.current_gear(v) == 1)\n"
                  "second = Unit.create_vehicle(car)\n"
                  "assert(second ~= v and Unit.vehicle(car) == v)\n"
                  "assert(not pcall(Vehicle.num_wheels, second))\n"),
              "");
    ASSERT_NE(unit->current_vehicle(), nullptr);

    // The 120 steps let the suspension come to rest before the pose is measured. Surface index 0
    // is asphalt, the sole drivable surface declared.
    run_seconds(2.0f);
    EXPECT_EQ(run("assert(not Vehicle.is_in_air(v))\n"
                  "assert(math.abs(Vehicle.forward_speed(v)) < 0.1)\n"
                  "assert(Vehicle.tire_drivable_surface_index(v, 0) == 0)\n"
                  "rest = Unit.world_position(car, 0)\n"
                  "assert(Vector3.z(rest) > 0.3 and Vector3.z(rest) < 1.2)\n"),
              "")
        << "it settles on its wheels on the road";

    // Throttle: it goes forward, its box shifts up on its own, and the unit follows the chassis.
    ASSERT_EQ(run("Vehicle.set_accelerator(v, 1)\n"), "");
    int last_gear = 1;
    // The gear is sampled once a second, so a shift down and up again between two samples would go
    // unnoticed.
    for (int second = 0; second < 5; ++second) {
        run_seconds(1.0f);
        int gear = int(number("Vehicle.current_gear(v)"));
        EXPECT_GE(gear, last_gear) << "a car speeding up never shifts down";
        last_gear = gear;
    }
    EXPECT_GT(last_gear, 1);
    EXPECT_GT(number("Vehicle.forward_speed(v)"), 5.0);
    // Forward is +y here: the distance is taken from the settled position, and x must stay near
    // zero.
    EXPECT_GT(number("Vector3.y(Unit.world_position(car, 0)) - Vector3.y(rest)"), 10.0);
    EXPECT_NEAR(number("Vector3.x(Unit.world_position(car, 0))"), 0.0, 0.2) << "straight ahead";
    EXPECT_LT(number("Vector3.length(Unit.world_position(car, 0) - Vehicle.position(v))"), 1e-4);
    EXPECT_LT(number("Vector3.length(Unit.world_position(car, Unit.node(car, 'wheel_0')) - "
                     "Unit.world_position(car, 0))"),
              2.5)
        << "the wheels go along";

    // Brakes stop it; reverse then backs it up.
    ASSERT_EQ(run("Vehicle.set_accelerator(v, 0)\nVehicle.set_wheeled_brake(v, 1)\n"), "");
    run_seconds(6.0f);
    EXPECT_NEAR(number("Vehicle.forward_speed(v)"), 0.0, 0.2);
    // Automatic gears are turned off before reverse is chosen, so the box does not pick a gear
    // itself. In gear -1 the accelerator gives a negative forward speed.
    ASSERT_EQ(run("Vehicle.set_wheeled_brake(v, 0)\n"
                  "Vehicle.set_auto_gears_enabled(v, false)\n"
                  "Vehicle.set_gear(v, -1)\n"
                  "Vehicle.set_accelerator(v, 1)\n"),
              "");
    run_seconds(2.0f);
    EXPECT_EQ(number("Vehicle.current_gear(v)"), -1.0);
    EXPECT_LT(number("Vehicle.forward_speed(v)"), -0.5);

    ASSERT_EQ(run("Unit.destroy_vehicle(car)\nassert(Unit.vehicle(car) == nil)\n"), "");
    // Zero also shows that the refused second creation left no vehicle behind.
    EXPECT_EQ(vehicle_count(), 0u);
}

// With create=1 the vehicle is there right after the spawn, and a further create_vehicle call does
// not return it again.
TEST_F(VehicleUnit, ATankFromTheShortcutComesWithItsUnitAndGoesStraightOnEqualThrusts) {
    spawn("road", "units/road");
    Unit* unit = spawn("tank", "units/tank");
    ASSERT_NE(unit->current_vehicle(), nullptr);
    ASSERT_EQ(run("v = Unit.vehicle(tank)\n"
                  "assert(Vehicle.has_tank_physics(v) and Vehicle.num_wheels(v) == 6)\n"
                  "assert(Unit.create_vehicle(tank) ~= v)\n"),
              "");
    run_seconds(2.0f);
    // The start is recorded after settling, so the drop onto the road does not count. The
    // accelerator is set along with both thrusts, and their equal values must keep the sideways
    // drift within 0.2.
    ASSERT_EQ(run("start = Unit.world_position(tank, 0)\n"
                  "Vehicle.set_accelerator(v, 1)\n"
                  "Vehicle.set_tank_left_thrust(v, 1)\n"
                  "Vehicle.set_tank_right_thrust(v, 1)\n"),
              "");
    run_seconds(3.0f);
    EXPECT_GT(number("Vector3.y(Unit.world_position(tank, 0)) - Vector3.y(start)"), 2.0);
    EXPECT_NEAR(number("Vector3.x(Unit.world_position(tank, 0)) - Vector3.x(start)"), 0.0, 0.2);
}

// The chassis actor destroyed under a driving vehicle takes the vehicle along: the world steps on
// without it and a script's vehicle value is refused.
TEST_F(VehicleUnit, DestroyingTheChassisActorTakesTheVehicleAlong) {
    spawn("road", "units/road");
    Unit* unit = spawn("car", "units/car");
    // The actor is destroyed before any world step, with the accelerator already set. Both the
    // unit's link and the script's value must be dead at once, without waiting for an update.
    ASSERT_EQ(run("v = Unit.create_vehicle(car)\n"
                  "Vehicle.set_accelerator(v, 1)\n"
                  "Unit.destroy_actor(car, 0)\n"
                  "assert(Unit.vehicle(car) == nil and Unit.actor(car, 0) == nil)\n"
                  "assert(not pcall(Vehicle.num_wheels, v))\n"),
              "");
    EXPECT_EQ(unit->current_vehicle(), nullptr);
    // Nothing is checked after these 30 steps; the test passes if the world gets through them
    // without the vehicle.
    run_seconds(0.5f);
}

} // namespace
} // namespace korvalin
