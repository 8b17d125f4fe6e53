// The NavmeshMoverHelper and EnemyHelper script tables. A helper's userdata holds its record's
// pointer, null once collected. A helper is made for a live unit; once that unit is gone its
// calls give no results (the setters still take their values).
#include "ai/ai_script_arguments.h"
#include "ai/game/enemy_helper.h"
#include "ai/game/game_script_api.h"
#include "ai/game/navmesh_mover_helper.h"
#include "foundation/memory/allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"
#include "world/unit.h"

#include <iterator>

namespace korvalin {

namespace {

constexpr const char* mover_table = "NavmeshMoverHelper";
constexpr const char* enemy_table = "EnemyHelper";

// The create functions are closures over the allocator their registrar was given.
Allocator& upvalue_allocator(lua_State* L) {
    // Upvalue 1 is the allocator address handed to register_function below. It is dereferenced at
    // each create, so the allocator must outlive the closures, and a function registered without
    // it must not call this.
    return *static_cast<Allocator*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The type and table name here are the same pair that mover_create and mover_gc use; a change to
// one has to reach all three.
NavmeshMoverHelper& mover_argument(lua_State* L, const char* function) {
    return owned_argument<NavmeshMoverHelper>(L, mover_table, function, "a navmesh mover helper");
}

EnemyHelper& enemy_argument(lua_State* L, const char* function) {
    return owned_argument<EnemyHelper>(L, enemy_table, function, "an enemy helper");
}

// The floats of a Vector3 temporary or box, to be written back.
f32* writable_vector(lua_State* L, i32 index, const char* function) {
    // A box is looked for first; anything else goes to MathArguments, which answers for the
    // temporaries. Either way the caller gets the script's own floats, not a copy.
    if (f32* box = find_box_floats(L, index, vector3_box_table, sizeof(Vector3)))
        return box;
    return MathArguments(L, function).vector3_floats(index);
}

void push_vector(lua_State* L, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(L), L, value);
}

int mover_create(lua_State* L) {
    const char* function = "NavmeshMoverHelper.create";
    // Zeroed, so the velocity starts at rest and a helper whose first call is airborne falls from
    // standing still. The record stays a local value until every argument has been read, which
    // leaves nothing to release if one is refused.
    NavmeshMoverHelper record{};
    record.unit = live_unit_argument(L, 1, function);
    record.gravity = real_argument(L, 2, function);
    record.slow = real_argument(L, 3, function);
    // The reverse lock comes before the forward one in the script's argument order, unlike the
    // order of the fields. Flags left out read as false, since lua_toboolean gives 0 for an absent
    // argument.
    record.lock_direction_backwards = lua_toboolean(L, 4);
    record.lock_direction = lua_toboolean(L, 5);
    record.constant_movement = lua_toboolean(L, 6);
    push_owned<NavmeshMoverHelper>(L, mover_table, function, upvalue_allocator(L), record);
    return 1;
}

int mover_gc(lua_State* L) {
    return collect_owned<NavmeshMoverHelper>(L, mover_table);
}

// (helper, direction, not read, grounded, speed, time step): displacement and velocity.
int mover_calculate_movement(lua_State* L) {
    const char* function = "NavmeshMoverHelper.calculate_movement";
    NavmeshMoverHelper& helper = mover_argument(L, function);
    f32* direction = writable_vector(L, 2, function);
    bool grounded = lua_toboolean(L, 4);
    f32 speed = real_argument(L, 5, function);
    f32 dt = real_argument(L, 6, function);
    // Looked up only after the arguments are read, so a bad argument is treated alike whether or
    // not the unit still exists. When it is gone, the script's direction and the stored velocity
    // stay as they were.
    const Unit* unit = referenced_unit(helper.unit);
    if (!unit)
        return 0;
    Vector3 d{direction[0], direction[1], direction[2]};
    Vector3 displacement = helper.calculate_movement(*unit, d, grounded, speed, dt);
    // The script sees its direction change only when a lock replaced it; otherwise the same three
    // values go back.
    direction[0] = d.x;
    direction[1] = d.y;
    direction[2] = d.z;
    push_vector(L, displacement);
    // The velocity follows the displacement it produced: 3 along x with a time step of 0.5 comes
    // back as 1.5 and then 3.
    push_vector(L, helper.velocity);
    return 2;
}

// One body serves the three flags, each instantiation being bound to its field at compile time.
// The last name is the fallback of the chain, so a further flag needs a branch of its own or it
// will report itself as set_constant_movement.
template <u8 NavmeshMoverHelper::*Flag> int mover_set_flag(lua_State* L) {
    const char* function = Flag == &NavmeshMoverHelper::lock_direction
                               ? "NavmeshMoverHelper.set_lock_direction"
                           : Flag == &NavmeshMoverHelper::lock_direction_backwards
                               ? "NavmeshMoverHelper.set_lock_direction_backwards"
                               : "NavmeshMoverHelper.set_constant_movement";
    // Calling the setter without a value clears the flag.
    mover_argument(L, function).*Flag = lua_toboolean(L, 2);
    return 0;
}

int mover_set_slow(lua_State* L) {
    const char* function = "NavmeshMoverHelper.set_slow";
    NavmeshMoverHelper& helper = mover_argument(L, function);
    // The stored velocity is not touched here; the new factor counts from the next
    // calculate_movement, on the ground and in the air alike.
    helper.slow = real_argument(L, 2, function);
    return 0;
}

int enemy_create(lua_State* L) {
    const char* function = "EnemyHelper.create";
    // Fields of the record that are not set below start at zero.
    EnemyHelper record{};
    record.unit = live_unit_argument(L, 1, function);
    record.steering_rate = real_argument(L, 2, function);
    push_owned<EnemyHelper>(L, enemy_table, function, upvalue_allocator(L), record);
    return 1;
}

int enemy_gc(lua_State* L) {
    return collect_owned<EnemyHelper>(L, enemy_table);
}

// (helper, a, maximum speed, b, c, current velocity, time step): direction, speed, a.
int enemy_calculate_movement(lua_State* L) {
    const char* function = "EnemyHelper.calculate_movement";
    EnemyHelper& helper = enemy_argument(L, function);
    // Held as a local copy, so unlike the mover's direction nothing is written back into the
    // script's argument; a is returned as the third result instead.
    Vector3 a = position_argument(L, 2, function);
    f32 maximum_speed = real_argument(L, 3, function);
    Vector3 b = position_argument(L, 4, function);
    Vector3 c = position_argument(L, 5, function);
    Vector3 current = position_argument(L, 6, function);
    f32 dt = real_argument(L, 7, function);
    // The unit serves only as a liveness test here, as the helper is not given it. The two
    // rotation calls below do pass it on.
    if (!referenced_unit(helper.unit))
        return 0;
    EnemyMovement movement = helper.calculate_movement(a, maximum_speed, b, c, current, dt);
    push_vector(L, movement.direction);
    lua_pushnumber(L, movement.speed);
    push_vector(L, a);
    return 3;
}

// (helper, base, exponent, target, own position): heading and turn.
int enemy_rotation_to_target(lua_State* L) {
    const char* function = "EnemyHelper.calculate_rotation_to_target";
    EnemyHelper& helper = enemy_argument(L, function);
    f32 base = real_argument(L, 2, function);
    f32 exponent = real_argument(L, 3, function);
    Vector3 target = position_argument(L, 4, function);
    Vector3 own = position_argument(L, 5, function);
    const Unit* unit = referenced_unit(helper.unit);
    if (!unit)
        return 0;
    // Scripts take these results by position, so heading must stay ahead of turn.
    EnemyHeading result = helper.rotation_to_target(*unit, base, exponent, target, own);
    lua_pushnumber(L, result.heading);
    lua_pushnumber(L, result.turn);
    return 2;
}

// (helper, base, exponent, direction): heading.
int enemy_rotation_no_target(lua_State* L) {
    const char* function = "EnemyHelper.calculate_rotation_no_target";
    EnemyHelper& helper = enemy_argument(L, function);
    f32 base = real_argument(L, 2, function);
    f32 exponent = real_argument(L, 3, function);
    Vector3 direction = position_argument(L, 4, function);
    const Unit* unit = referenced_unit(helper.unit);
    if (!unit)
        return 0;
    // Without a target there is one result, the heading, and no turn.
    lua_pushnumber(L, helper.rotation_no_target(*unit, base, exponent, direction));
    return 1;
}

// create is not in this list: it needs the allocator as an upvalue, and an entry carries just a
// name and a function.
constexpr MathFunction mover_functions[] = {
    {"calculate_movement", mover_calculate_movement},
    {"set_lock_direction", mover_set_flag<&NavmeshMoverHelper::lock_direction>},
    {"set_lock_direction_backwards", mover_set_flag<&NavmeshMoverHelper::lock_direction_backwards>},
    {"set_constant_movement", mover_set_flag<&NavmeshMoverHelper::constant_movement>},
    {"set_slow", mover_set_slow},
    {"__gc", mover_gc},
};
// Adding or dropping an entry stops the build until the count here follows.
static_assert(std::size(mover_functions) == 6, "every NavmeshMoverHelper function but create once");

constexpr MathFunction enemy_functions[] = {
    {"calculate_movement", enemy_calculate_movement},
    {"calculate_rotation_to_target", enemy_rotation_to_target},
    {"calculate_rotation_no_target", enemy_rotation_no_target},
    {"__gc", enemy_gc},
};
static_assert(std::size(enemy_functions) == 4, "every EnemyHelper function but create once");

} // namespace

void register_navmesh_mover_helper_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // The address passed last is what upvalue_allocator reads back in mover_create.
    environment.register_function(mover_table, "create", mover_create, &allocator);
    register_math_functions(environment, mover_table, mover_functions);
}

void register_enemy_helper_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // Same arrangement as for the mover: enemy_create alone gets the allocator, the listed
    // functions go without.
    environment.register_function(enemy_table, "create", enemy_create, &allocator);
    register_math_functions(environment, enemy_table, enemy_functions);
}

} // namespace korvalin
