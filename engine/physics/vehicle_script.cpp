/*
 * Lets Lua read and drive vehicles through C functions that macros generate and one table lists. A
 * call first turns argument 1 into the vehicle's drive, then checks any further arguments, calls
 * the drive and hands a result back on the Lua stack, usually through the push overload that fits
 * its type. A bad argument leaves through luaL_error, which unwinds to Lua instead of returning,
 * so the code after a check can rely on it. No state is kept here: which vehicles a call can reach
 * depends on the list of live vehicles.
 */
#include "physics/vehicle_script.h"

#include "physics/physics_owner_sink.h"
#include "physics/vehicle.h"
#include "platform/physx/rigid_actor.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <iterator>

namespace korvalin {

namespace {

// Yields a reference into the live Vehicle, not a copy, so setters act on the vehicle itself. The
// function name serves the error text alone.
VehicleDrive& vehicle_argument(lua_State* L, const char* function) {
    // lua_touserdata also gives an address for a full userdata, so the type is tested first;
    // anything but a light userdata goes on as null.
    void* pointer = lua_type(L, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 1) : nullptr;
    // Only a record on the live list is read: a freed record, a unit or a stray value is not.
    if (!is_live_vehicle(pointer))
        luaL_error(L, "Vehicle.%s: argument 1 must be a vehicle.", function);
    // The void pointer carries no type, so this cast rests wholly on the live test above and must
    // stay after it.
    return static_cast<Vehicle*>(pointer)->drive;
}

// Reads a required number. A missing argument has type LUA_TNONE and fails the same test as a
// wrong type.
f32 number_argument(lua_State* L, i32 index, const char* function) {
    // The exact type is tested because lua_tonumber alone would accept the string "0.5" and turn a
    // table or nil into 0.
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "Vehicle.%s: argument %d must be a number.", function, index);
    // Lua's double is narrowed to f32, so large whole numbers lose their last digits: 16777217
    // arrives as 16777216.
    return f32(lua_tonumber(L, index));
}

// Reads a required whole number, used for wheel indices and gears. Negative values pass, so a
// caller that needs an unsigned index must test the sign itself.
i32 integer_argument(lua_State* L, i32 index, const char* function) {
    // The conversion gives 0 for a non-number, and that 0 is not used because the type test in the
    // next condition raises the error first.
    lua_Number value = lua_tonumber(L, index);
    // 2.5 fails against its floor of 2, and NaN fails because it is unequal to itself. Infinity
    // equals its own floor, so the range test is what stops it, as it does 3000000000.
    if (lua_type(L, index) != LUA_TNUMBER || value != std::floor(value) ||
        !(value >= -2147483648.0 && value <= 2147483647.0))
        luaL_error(L, "Vehicle.%s: argument %d must be an integer.", function, index);
    // Converting a double outside the i32 range is undefined in C++, so the range test has to come
    // before this cast.
    return i32(value);
}

// The state of the wheel at argument 2, or false for one outside the wheels.
bool wheel_argument(lua_State* L, const VehicleDrive& drive, const char* function,
                    WheelState& state) {
    // A wheel argument that is not an integer raises an error here, while an integer that names no
    // wheel just makes the result false.
    i32 wheel = integer_argument(L, 2, function);
    // The sign is tested before the cast, since -1 would become 4294967295 as a u32. The caller
    // may read state after a true result and returns no values after a false one.
    return wheel >= 0 && drive.wheel_state(u32(wheel), state);
}

// The push overloads let WHEEL_GETTER serve numeric and vector fields alike: the field's type
// picks the overload. Each returns 1, the count of results Lua should take from the stack.
int push(lua_State* L, f32 value) {
    lua_pushnumber(L, value);
    return 1;
}

// Without this overload a bool would convert to f32 and reach Lua as a number, and Lua treats 0 as
// true in a condition.
int push(lua_State* L, bool value) {
    lua_pushboolean(L, value);
    return 1;
}

// Copies the three components into the engine's Vector3, the type the script side pushes.
int push(lua_State* L, const physx::Vec3& value) {
    LuaStack stack(L);
    lua_push_vector3(stack, Vector3{value.x, value.y, value.z});
    return 1;
}

using Drive = VehicleDrive;

// A function of the vehicle alone.
#define VEHICLE_FUNCTION(NAME, BODY)                                                               \
    int vehicle_##NAME(lua_State* L) {                                                             \
        Drive& v = vehicle_argument(L, #NAME);                                                     \
        (void)v;                                                                                   \
        BODY                                                                                       \
    }

// A setter of one number.
#define VEHICLE_SETTER(NAME, CALL)                                                                 \
    int vehicle_##NAME(lua_State* L) {                                                             \
        vehicle_argument(L, #NAME).CALL(number_argument(L, 2, #NAME));                             \
        return 0;                                                                                  \
    }

// A per-wheel getter: nothing for a wheel outside the vehicle's.
#define WHEEL_GETTER(NAME, FIELD)                                                                  \
    int vehicle_##NAME(lua_State* L) {                                                             \
        Drive& v = vehicle_argument(L, #NAME);                                                     \
        WheelState s;                                                                              \
        if (!wheel_argument(L, v, #NAME, s))                                                       \
            return 0;                                                                              \
        return push(L, s.block->FIELD[s.k]);                                                       \
    }

// Each line below defines a vehicle_NAME function. A comma in a body must sit inside parentheses,
// as in push(L, ...), because braces do not stop the preprocessor from splitting the argument
// there. In the chassis pose, row 3 holds the position and row 1 the forward axis. The on/off
// setters use lua_toboolean, so a missing argument or nil means off and the number 0 means on. The
// two wheel setters check both arguments before they drop a negative index, so a wrong value type
// raises an error even then.
VEHICLE_FUNCTION(has_tank_physics, return push(L, v.is_tank());)
VEHICLE_FUNCTION(has_wheeled_physics, return push(L, v.is_wheeled());)
VEHICLE_FUNCTION(forward_speed, return push(L, v.forward_speed());)
VEHICLE_FUNCTION(sideways_speed, return push(L, v.sideways_speed());)
VEHICLE_FUNCTION(is_in_air, return push(L, v.in_air());)
VEHICLE_FUNCTION(position, {
    Matrix4x4 pose = v.chassis_pose();
    return push(L, physx::Vec3{pose.m[3][0], pose.m[3][1], pose.m[3][2]});
})
VEHICLE_FUNCTION(rotation, {
    LuaStack stack(L);
    lua_push_quaternion(stack, Quaternion::from_matrix(v.chassis_pose()));
    return 1;
})
VEHICLE_FUNCTION(forward, {
    Matrix4x4 pose = v.chassis_pose();
    return push(L, physx::Vec3{pose.m[1][0], pose.m[1][1], pose.m[1][2]});
})
VEHICLE_FUNCTION(unit, {
    return push_owner_unit(L, *v.owner->world, v.owner->owner) ? 1 : 0;
})
// The body is the actor's: its user data is the Actor.
VEHICLE_FUNCTION(actor, {
    if (!v.body || !v.body->user_data)
        return 0;
    lua_pushlightuserdata(L, v.body->user_data);
    return 1;
})
VEHICLE_SETTER(set_wheeled_brake, set_brake)
VEHICLE_SETTER(set_wheeled_handbrake, set_handbrake)
VEHICLE_SETTER(set_wheeled_steer, set_steer)
VEHICLE_SETTER(set_tank_left_thrust, set_left_thrust)
VEHICLE_SETTER(set_tank_right_thrust, set_right_thrust)
VEHICLE_SETTER(set_tank_left_brake, set_left_brake)
VEHICLE_SETTER(set_tank_right_brake, set_right_brake)
VEHICLE_SETTER(set_accelerator, set_accelerator)
VEHICLE_FUNCTION(num_forward_gears, {
    lua_pushinteger(L, v.forward_gear_count());
    return 1;
})
VEHICLE_FUNCTION(current_gear, {
    lua_pushinteger(L, v.current_gear());
    return 1;
})
VEHICLE_FUNCTION(set_gear, {
    v.set_gear(integer_argument(L, 2, "set_gear"));
    return 0;
})
// The flag is not read: the call shifts whatever it says.
VEHICLE_FUNCTION(set_gear_up, {
    v.gear_up();
    return 0;
})
VEHICLE_FUNCTION(set_gear_down, {
    v.gear_down();
    return 0;
})
VEHICLE_FUNCTION(is_auto_gears_enabled, return push(L, v.auto_gears());)
VEHICLE_FUNCTION(set_auto_gears_enabled, {
    v.set_auto_gears(lua_toboolean(L, 2) != 0);
    return 0;
})
VEHICLE_FUNCTION(set_input_smoothing_enabled, {
    v.set_input_smoothing(lua_toboolean(L, 2) != 0);
    return 0;
})
VEHICLE_FUNCTION(engine_rotation_speed, return push(L, v.engine_rotation_speed());)
VEHICLE_SETTER(set_engine_rotation_speed, set_engine_rotation_speed)
VEHICLE_FUNCTION(add_force, {
    const f32* force = find_temporary_floats(L, 2, TempKind::vector3);
    if (!force)
        luaL_error(L, "Vehicle.add_force: argument 2 must be a Vector3.");
    v.add_force({force[0], force[1], force[2]});
    return 0;
})
VEHICLE_FUNCTION(num_wheels, {
    lua_pushinteger(L, v.wheel_count());
    return 1;
})
WHEEL_GETTER(wheel_rotation_speed, wheel_speed)
WHEEL_GETTER(steer_angle, steer_angle)
WHEEL_GETTER(wheel_rotation_angle, rotation_angle)
WHEEL_GETTER(suspension_jounce, jounce)
WHEEL_GETTER(tire_longitudinal_slip, long_slip)
WHEEL_GETTER(tire_lateral_slip, lat_slip)
WHEEL_GETTER(tire_friction, friction)
VEHICLE_FUNCTION(tire_drivable_surface_index, {
    WheelState s;
    if (!wheel_argument(L, v, "tire_drivable_surface_index", s))
        return 0;
    lua_pushinteger(L, lua_Integer(s.block->surface_type[s.k]));
    return 1;
})
WHEEL_GETTER(tire_drivable_surface_contact_point, contact_point)
WHEEL_GETTER(tire_drivable_surface_contact_normal, contact_normal)
WHEEL_GETTER(tire_longitudinal_dir, long_dir)
WHEEL_GETTER(tire_lateral_dir, lat_dir)
WHEEL_GETTER(suspension_force, suspension_force)
WHEEL_GETTER(suspension_line_start, susp_line_start)
WHEEL_GETTER(suspension_line_dir, susp_line_dir)
VEHICLE_FUNCTION(set_wheel_rotation_speed, {
    i32 wheel = integer_argument(L, 2, "set_wheel_rotation_speed");
    f32 value = number_argument(L, 3, "set_wheel_rotation_speed");
    if (wheel >= 0)
        v.set_wheel_rotation_speed(u32(wheel), value);
    return 0;
})
VEHICLE_FUNCTION(set_wheel_rotation_angle, {
    i32 wheel = integer_argument(L, 2, "set_wheel_rotation_angle");
    f32 value = number_argument(L, 3, "set_wheel_rotation_angle");
    if (wheel >= 0)
        v.set_wheel_rotation_angle(u32(wheel), value);
    return 0;
})

#undef VEHICLE_FUNCTION
#undef VEHICLE_SETTER
#undef WHEEL_GETTER

struct VehicleFunction {
    // Key under which scripts find the function in the Vehicle table; a string literal, so it
    // outlives registration.
    const char* name;
    // Follows the lua_CFunction contract: arguments on the stack, number of results as the return
    // value.
    lua_CFunction function;
};

// Builds the script name and the C function's name from one token, so the two cannot drift apart.
#define ENTRY(NAME)                                                                                \
    { #NAME, vehicle_##NAME }
// A function defined above stays out of scripts' reach until it has an entry here, so adding one
// takes a macro line, an entry and a new count in the assertion below.
constexpr VehicleFunction functions[] = {
    ENTRY(has_tank_physics),
    ENTRY(has_wheeled_physics),
    ENTRY(forward_speed),
    ENTRY(sideways_speed),
    ENTRY(is_in_air),
    ENTRY(position),
    ENTRY(rotation),
    ENTRY(forward),
    ENTRY(unit),
    ENTRY(actor),
    ENTRY(set_wheeled_brake),
    ENTRY(set_wheeled_handbrake),
    ENTRY(set_wheeled_steer),
    ENTRY(set_tank_left_thrust),
    ENTRY(set_tank_right_thrust),
    ENTRY(set_tank_left_brake),
    ENTRY(set_tank_right_brake),
    ENTRY(set_accelerator),
    ENTRY(num_forward_gears),
    ENTRY(current_gear),
    ENTRY(set_gear),
    ENTRY(set_gear_up),
    ENTRY(set_gear_down),
    ENTRY(is_auto_gears_enabled),
    ENTRY(set_auto_gears_enabled),
    ENTRY(set_input_smoothing_enabled),
    ENTRY(engine_rotation_speed),
    ENTRY(set_engine_rotation_speed),
    ENTRY(add_force),
    ENTRY(num_wheels),
    ENTRY(wheel_rotation_speed),
    ENTRY(steer_angle),
    ENTRY(wheel_rotation_angle),
    ENTRY(suspension_jounce),
    ENTRY(tire_longitudinal_slip),
    ENTRY(tire_lateral_slip),
    ENTRY(tire_friction),
    ENTRY(tire_drivable_surface_index),
    ENTRY(tire_drivable_surface_contact_point),
    ENTRY(tire_drivable_surface_contact_normal),
    ENTRY(tire_longitudinal_dir),
    ENTRY(tire_lateral_dir),
    ENTRY(suspension_force),
    ENTRY(suspension_line_start),
    ENTRY(suspension_line_dir),
    ENTRY(set_wheel_rotation_speed),
    ENTRY(set_wheel_rotation_angle),
};
#undef ENTRY
// Stops the build when an entry is added or dropped without the count being changed with it.
static_assert(std::size(functions) == 47);

} // namespace

// Registers the whole table in one pass; the entries are independent, and none needs a vehicle to
// exist yet.
void register_vehicle_script_api(LuaEnvironment& environment) {
    for (const VehicleFunction& entry : functions)
        environment.register_function_plain("Vehicle", entry.name, entry.function);
}

} // namespace korvalin
