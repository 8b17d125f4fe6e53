/*
 * Gives scripts a placed level through its handle: its flow, script data, splines, nested levels,
 * units and volumes. A function first turns its arguments into a live level, name hashes, indices
 * or points, and raises a Lua error for a wrong kind; a well-formed name or index that finds
 * nothing mostly yields nil, no value or an empty table instead. Calls that run level logic are
 * wrapped in a WorldScriptCall, whose finish comes last because the level may be gone after it.
 * Volume shapes are read from the level's resource and placed with the level's pose.
 */
#include "application/script/level_script.h"

#include "ai/navigation_mesh.h"
#include "application/script/application_script.h"
#include "foundation/text/id_hash.h"
#include "script/flow/flow_lua_nodes.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_data.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "world/level.h"
#include "world/level_volumes.h"
#include "world/unit.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"
#include "world/world_script.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr const char* table = "Level";

[[noreturn]] void refuse(lua_State* L, const char* function, i32 index, const char* expected) {
    luaL_error(L, "Level.%s: argument %d must be %s.", function, index, expected);
    __builtin_unreachable();
}

// A level's handle stops resolving when the level (or one it is nested in) is destroyed or
// waits to be, so a handle that resolves names a live level.
Level& level_argument(lua_State* L, const char* function) {
    // The tag makes a handle to another kind of record, such as a navigation mesh, fail here
    // instead of being read as a level.
    auto* level = static_cast<Level*>(script_handle_record(L, 1, Level::script_tag));
    if (!level)
        refuse(L, function, 1, "a level");
    return *level;
}

// Yields only the 32-bit hash, so the callers look things up without the text. A number is refused
// rather than turned into a name.
u32 name_argument(lua_State* L, i32 index, const char* function) {
    size_t length = 0;
    const char* name =
        lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    if (!name)
        refuse(L, function, index, "a name");
    return IdHash32::from_data(i32(length), name).id;
}

// A 0-based index; a number that names no slot comes back as -1, which every caller treats as
// out of range.
i64 index_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        refuse(L, function, index, "an index");
    lua_Number value = lua_tonumber(L, index);
    // The range is tested before the conversion, which is undefined for a number that does not
    // fit. 3 gives 3; -2, 1.5, NaN and 4294967296 give -1. The result is 64 bits wide so that -1
    // stays distinct from the largest index, 4294967295.
    return value >= 0 && value < 4294967296.0 && value == std::floor(value) ? i64(value) : -1;
}

Unit& unit_argument(lua_State* L, i32 index, const char* function) {
    Unit* unit = unit_from_lua(L, index);
    if (!unit)
        refuse(L, function, index, "a unit");
    return *unit;
}

// Takes a boxed vector or a plain one. The box is tried first because a miss there is quiet, while
// MathArguments, given the qualified function name for its message, has the last word on the
// argument.
Vector3 point_argument(lua_State* L, i32 index, const char* function) {
    if (const f32* box = find_box_floats(L, index, vector3_box_table, 3 * sizeof(f32)))
        return {box[0], box[1], box[2]};
    char qualified[64];
    snprintf(qualified, sizeof qualified, "Level.%s", function);
    return MathArguments(L, qualified).vector3(index);
}

// A new array of the spline's points, as Vector3 temporaries.
int push_spline(lua_State* L, LevelSpline spline) {
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    // Sized for the points in advance. A spline without points gives an empty table, so scripts
    // can loop over the result without a test.
    lua_createtable(L, i32(spline.point_count), 0);
    for (u32 i = 0; i < spline.point_count; ++i) {
        lua_push_vector3(environment, L, spline.points[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// Pushes one value in either case, so a script that passes the call on as an argument gets an
// explicit nil.
int push_point_or_nil(lua_State* L, bool found, const Vector3& point) {
    if (found)
        lua_push_vector3(*LuaEnvironment::from_state(L), L, point);
    else
        lua_pushnil(L);
    return 1;
}

int level_trigger_event(lua_State* L) {
    Level& level = level_argument(L, "trigger_event");
    // Read before the WorldScriptCall is opened, because a wrong name raises an error that leaves
    // the function at once.
    u32 event = name_argument(L, 2, "trigger_event");
    // The level's flow may destroy the level itself: that waits for the call to end.
    WorldScriptCall call(L, *level.world);
    level.trigger_flow_event(event);
    // A destruction put off during the event can happen here, so the level must not be used after
    // this line.
    call.finish(application_world_script_host());
    return 0;
}

int level_flow_variable(lua_State* L) {
    Level& level = level_argument(L, "flow_variable");
    FlowVariable variable = level.find_flow_variable(name_argument(L, 2, "flow_variable"));
    // No variable of that name: the script gets no value and no error.
    if (!variable.value)
        return 0;
    LuaStack(L).push_typed_value(i32(variable.type), variable.value);
    return 1;
}

int level_set_flow_variable(lua_State* L) {
    Level& level = level_argument(L, "set_flow_variable");
    FlowVariable variable = level.find_flow_variable(name_argument(L, 2, "set_flow_variable"));
    if (!variable.value)
        return 0;
    // The value is written by its place in the flow's instance data, so the pointer is turned into
    // a byte offset: one 24 bytes past the start gives 24. The type passed is the variable's own,
    // not that of the Lua value in argument 3.
    FlowInstance context = level.flow_context();
    store_flow_value_from_lua(context, L, 3, variable.type,
                              u32(static_cast<u8*>(variable.value) - context.instance_data));
    return 0;
}

int level_spawn_background(lua_State* L) {
    Level& level = level_argument(L, "spawn_background");
    // Held open around the spawn for the same reason as in level_trigger_event: the level has to
    // last until finish.
    WorldScriptCall call(L, *level.world);
    level.spawn_background(nullptr, nullptr);
    call.finish(application_world_script_host());
    return 0;
}

int level_trigger_level_loaded(lua_State* L) {
    Level& level = level_argument(L, "trigger_level_loaded");
    WorldScriptCall call(L, *level.world);
    level.trigger_level_loaded();
    call.finish(application_world_script_host());
    return 0;
}

int level_get_data(lua_State* L) {
    Level& level = level_argument(L, "get_data");
    // The level itself is passed over, so the keys start at argument 2.
    LuaStack keys(L, 1);
    return script_data_push_to_lua(level.data, keys);
}

int level_has_data(lua_State* L) {
    Level& level = level_argument(L, "has_data");
    LuaStack keys(L, 1);
    return script_data_has(level.data, keys);
}

int level_set_data(lua_State* L) {
    Level& level = level_argument(L, "set_data");
    // What follows the level goes over in one piece, the keys and then the value. The change is
    // made to this placed level's data, not to its resource.
    LuaStack keys_and_value(L, 1);
    script_data_set_from_lua(level.data, keys_and_value);
    return 0;
}

int level_spline(lua_State* L) {
    Level& level = level_argument(L, "spline");
    return push_spline(L, level.spline(name_argument(L, 2, "spline")));
}

int level_num_splines(lua_State* L) {
    lua_pushinteger(L, level_argument(L, "num_splines").num_splines());
    return 1;
}

int level_spline_by_index(lua_State* L) {
    Level& level = level_argument(L, "spline_by_index");
    i64 index = index_argument(L, 2, "spline_by_index");
    // An index of -1 gets a default spline here; cast to u32 it would become 4294967295 and be
    // looked up.
    return push_spline(L, index < 0 ? LevelSpline{} : level.spline_by_index(u32(index)));
}

int level_num_nested_levels(lua_State* L) {
    lua_pushinteger(L, level_argument(L, "num_nested_levels").nested_levels.size());
    return 1;
}

// Into the table given, when there is one: its entries past the nested levels stay.
int level_nested_levels(lua_State* L) {
    Level& level = level_argument(L, "nested_levels");
    // Anything that is not a table is dropped with whatever follows it, so that the new table
    // lands at index 2, where a given one would be.
    if (!lua_istable(L, 2)) {
        lua_settop(L, 1);
        lua_createtable(L, i32(level.nested_levels.size()), 0);
    }
    // Drops arguments past the table, which puts it on top of the stack as the value returned.
    lua_settop(L, 2);
    for (u32 i = 0; i < level.nested_levels.size(); ++i) {
        push_script_record(L, level.nested_levels[i]);
        lua_rawseti(L, 2, i32(i + 1));
    }
    return 1;
}

int level_units(lua_State* L) {
    Level& level = level_argument(L, "units");
    lua_createtable(L, i32(level.units.size()), 0);
    i32 n = 0;
    for (u32 i = 0; i < level.units.size(); ++i) {
        // Slots without a unit are skipped and the array stays free of holes, so a position in it
        // is not a unit index: with slots 0 and 2 filled, slot 2 comes out as entry 2. unit_index
        // gives the real slot.
        if (Unit* unit = level.unit_by_index(i)) {
            push_unit_reference(L, unit);
            lua_rawseti(L, -2, ++n);
        }
    }
    return 1;
}

int level_unit_index(lua_State* L) {
    Level& level = level_argument(L, "unit_index");
    i32 slot = level.unit_index(&unit_argument(L, 2, "unit_index"));
    // A negative slot means the unit is not one of this level's, which the script sees as no
    // value. Slot 0 is a valid answer.
    if (slot < 0)
        return 0;
    lua_pushinteger(L, slot);
    return 1;
}

int level_unit_by_index(lua_State* L) {
    Level& level = level_argument(L, "unit_by_index");
    i64 index = index_argument(L, 2, "unit_by_index");
    // The negative case is settled first, since the cast would make a large index out of -1.
    Unit* unit = index < 0 ? nullptr : level.unit_by_index(u32(index));
    if (!unit)
        return 0;
    push_unit_reference(L, unit);
    return 1;
}

int level_has_volume(lua_State* L) {
    Level& level = level_argument(L, "has_volume");
    // Asks the resource, because volumes belong to the level's description; the placed level adds
    // only its pose.
    lua_pushboolean(L, has_volume(*level.resource, name_argument(L, 2, "has_volume")));
    return 1;
}

int level_is_point_inside_volume(lua_State* L) {
    const char* function = "is_point_inside_volume";
    Level& level = level_argument(L, function);
    u32 name = name_argument(L, 2, function);
    Vector3 point = point_argument(L, 3, function);
    // The inverse pose brings the point into the level's own space, where the volumes are
    // described, so a moved or turned level needs no changed volumes.
    lua_pushboolean(L, is_point_inside_volume(*level.resource, name, point, level.inverse_pose));
    return 1;
}

int level_random_point_inside_volume(lua_State* L) {
    Level& level = level_argument(L, "random_point_inside_volume");
    u32 name = name_argument(L, 2, "random_point_inside_volume");
    // Takes no seed from the script, which therefore cannot repeat the draw;
    // next_random_point_inside_volume is the form for that.
    VolumeRandom engine_random;
    Vector3 point;
    bool found =
        random_point_inside_volume(*level.resource, name, level.pose, engine_random, point);
    return push_point_or_nil(L, found, point);
}

// The seed a script keeps is the generator's 32-bit state; any integer a script gives wraps into
// it, so negative seeds are seeds too.
int level_next_random_point_inside_volume(lua_State* L) {
    const char* function = "next_random_point_inside_volume";
    Level& level = level_argument(L, function);
    u32 name = name_argument(L, 2, function);
    // A seed that is not a number becomes NaN, which the negated range test refuses along with
    // values outside the signed and unsigned 32-bit ranges.
    lua_Number seed = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : NAN;
    if (!(seed >= -2147483648.0 && seed < 4294967296.0) || seed != std::floor(seed))
        refuse(L, function, 3, "an integer seed");
    // Goes through i64 because converting a negative number straight to u32 is undefined. A seed
    // of -1 becomes 4294967295, so both spell the same state.
    u32 state = u32(i64(seed));
    VolumeRandom random(state);
    Vector3 point;
    if (!random_point_inside_volume(*level.resource, name, level.pose, random, point)) {
        // A single nil stands where the new seed would be, so a script that assigns the result
        // over its seed loses it.
        lua_pushnil(L);
        return 1;
    }
    // The seed for the next call comes first and the point second. A double holds any 32-bit state
    // exactly, so the seed survives the trip through Lua.
    lua_pushnumber(L, state);
    lua_push_vector3(*LuaEnvironment::from_state(L), L, point);
    return 2;
}

int level_volume_center(lua_State* L) {
    Level& level = level_argument(L, "volume_center");
    Vector3 center;
    // The pose places the centre in the world; a name without a volume gives nil.
    bool found =
        volume_center(*level.resource, name_argument(L, 2, "volume_center"), level.pose, center);
    return push_point_or_nil(L, found, center);
}

// Answers nothing, as scripts written for it expect: a level's object sets are read through
// LevelResource.object_set_names.
int level_object_set_names(lua_State* L) {
    // The result is not used, but the check still raises an error for a dead or wrong handle.
    level_argument(L, "object_set_names");
    return 0;
}

// The level's own mesh (over an empty block when its resource has no navigation data).
int level_navigation_mesh(lua_State* L) {
    Level& level = level_argument(L, "navigation_mesh");
    // The level keeps the mesh: LevelResource.destroy_navigation_mesh refuses this handle.
    push_script_record(L, static_cast<NavigationMesh*>(level.navigation_mesh));
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

// In the Level table's registration order.
constexpr Binding bindings[] = {
    {"trigger_event", level_trigger_event},
    {"flow_variable", level_flow_variable},
    {"set_flow_variable", level_set_flow_variable},
    {"spawn_background", level_spawn_background},
    {"trigger_level_loaded", level_trigger_level_loaded},
    {"get_data", level_get_data},
    {"has_data", level_has_data},
    {"set_data", level_set_data},
    {"navigation_mesh", level_navigation_mesh},
    {"spline", level_spline},
    {"num_splines", level_num_splines},
    {"spline_by_index", level_spline_by_index},
    {"num_nested_levels", level_num_nested_levels},
    {"nested_levels", level_nested_levels},
    {"units", level_units},
    {"unit_index", level_unit_index},
    {"unit_by_index", level_unit_by_index},
    {"has_volume", level_has_volume},
    {"is_point_inside_volume", level_is_point_inside_volume},
    {"random_point_inside_volume", level_random_point_inside_volume},
    {"next_random_point_inside_volume", level_next_random_point_inside_volume},
    {"volume_center", level_volume_center},
    {"object_set_names", level_object_set_names},
};

} // namespace

// The application is not needed here, because the functions that need its world host ask
// application_world_script_host when they run. The Application table therefore has to be
// registered before scripts trigger events.
void register_level_script_api(LuaEnvironment& environment, Application&) {
    for (const Binding& binding : bindings)
        environment.register_function_plain(table, binding.name, binding.function);
}

} // namespace korvalin
