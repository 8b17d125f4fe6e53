/*
 * Checks Lua arguments and passes them to World: stepping, spawning and linking units, and loading
 * levels. Each function first resolves argument 1 with world_argument, then reads the rest through
 * helpers that either return a usable value or raise a Lua error, so World is called only after
 * the arguments are read. Units cross to scripts as tagged reference numbers in light userdata,
 * levels as plain addresses, and both are checked against the given world when they come back.
 * Optional poses shift or reserve argument positions, so their helpers return the index where
 * reading goes on. The application supplies the default time step and the frame time.
 */
#include "application/script/world_script.h"

#include "application/application.h"
#include "application/script/script_objects.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/placement_pose.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr const char* table = "World";

// Hashed once at start-up; can_spawn_unit uses it as the resource type.
const u64 unit_type = IdHash64("unit").id;

// The reference is valid because luaL_error leaves the function: the last line is not reached with
// a null world.
World& world_argument(lua_State* L, const char* function) {
    auto* world = static_cast<World*>(script_object(L, 1, script_object_kind::world));
    if (!world)
        luaL_error(L, "World.%s: argument 1 must be a world.", function);
    return *world;
}

// A live unit of world at index.
Unit& unit_argument(lua_State* L, i32 index, World& world, const char* function) {
    Unit* unit = nullptr;
    // Undoes push_unit. The low bit marks a unit, since aligned pointers such as levels have it
    // clear, and the upper limit keeps the cast to u32 from dropping bits. Reference 5 arrives as
    // 11, which is odd, and 11 >> 1 gives 5 again.
    if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
        uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if ((value & 1) && value <= 0xFFFFFFFFu)
            unit = UnitReference::unit(u32(value >> 1));
    }
    // A unit of another world is refused too, so World's functions are not handed a unit they do
    // not hold. The null test must stay first.
    if (!unit || unit->world != &world)
        luaL_error(L, "World.%s: argument %d must be a unit of the world.", function, index);
    return *unit;
}

u64 name_argument(lua_State* L, i32 index, const char* function) {
    size_t length = 0;
    // Only a real string is a name. The type is tested first because lua_tolstring would accept a
    // number and turn it into a string in place.
    const char* name =
        lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    if (!name)
        luaL_error(L, "World.%s: argument %d must be a name.", function, index);
    return IdHash64::from_data(i32(length), name).id;
}

// A node index of unit at index.
u32 node_argument(lua_State* L, i32 index, const Unit& unit, const char* function) {
    lua_Number value = lua_tonumber(L, index);
    // The negated range refuses NaN and runs before the cast to i32, which is then applied only to
    // values in range. With 3 nodes, 0, 1 and 2 pass, while 3, -1 and 1.5 raise the error. An
    // argument that is no number reads as 0 and so means node 0.
    if (!(value >= 0 && value < lua_Number(unit.scene_graph.node_count)) || value != i32(value))
        luaL_error(L, "World.%s: argument %d must be a node index of its unit, from 0 to %d.",
                   function, index, i32(unit.scene_graph.node_count) - 1);
    return u32(value);
}

// The floats of the temporary of that kind at index; null when the argument is something else.
const f32* temporary_argument(lua_State* L, LuaEnvironment& environment, i32 index, TempKind kind) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void* pointer = lua_touserdata(L, index);
    // The kind decides what the pointer is, so a unit, a level or a temporary of another kind
    // gives null and the caller can try something else.
    if (temporary_kind(environment, pointer) != kind)
        return nullptr;
    // The floats start after a leading u32. The result points into the temporary itself, so
    // callers copy the values at once.
    return reinterpret_cast<const f32*>(static_cast<const u8*>(pointer) + sizeof(u32));
}

// A spawn pose from index on: one matrix, or an optional position and an optional rotation.
// Returns the index after what was taken.
i32 pose_argument(lua_State* L, i32 index, Matrix4x4& pose) {
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    pose = Matrix4x4::identity();
    // A matrix stands for the whole pose: a position or rotation after it is not read here, and
    // the caller takes that argument as the next one.
    if (const f32* matrix = temporary_argument(L, environment, index, TempKind::matrix4x4)) {
        std::memcpy(pose.m, matrix, sizeof pose.m);
        return index + 1;
    }
    // The index moves only when something was taken. From index 3, a position and a rotation
    // return 5, a position alone 4, a rotation alone 4, and nil 3, because nil is not skipped.
    if (const f32* position = temporary_argument(L, environment, index, TempKind::vector3)) {
        // Row 3 of the matrix holds the translation; the rotation below fills only the upper 3 by
        // 3 part, so the two do not disturb each other.
        pose.m[3][0] = position[0];
        pose.m[3][1] = position[1];
        pose.m[3][2] = position[2];
        ++index;
    }
    if (const f32* rotation = temporary_argument(L, environment, index, TempKind::quaternion)) {
        // The limit applies to the squared length, so a quaternion shorter than about 0.003 keeps
        // the identity axes. It still counts as taken, and the index moves past it.
        Quaternion q{rotation[0], rotation[1], rotation[2], rotation[3]};
        // A quaternion of (nearly) no length is no rotation.
        if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 1e-5f) {
            Matrix3x3 axes = Matrix3x3::from_quaternion(q);
            for (u32 row = 0; row < 3; ++row) {
                for (u32 column = 0; column < 3; ++column)
                    pose.m[row][column] = axes.m[row][column];
            }
        }
        ++index;
    }
    return index;
}

void push_unit(lua_State* L, const Unit* unit) {
    if (!unit) {
        lua_pushnil(L);
        return;
    }
    // The reference is widened before the shift so its top bit is kept, and the added 1 is the
    // mark unit_argument looks for. Scripts hold a number, not the unit's address, so it is looked
    // up anew on each use.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(unit->reference) << 1 | 1));
}

// The time step at index: a number, or the application's game time step when absent or nil.
f32 time_step_argument(lua_State* L, i32 index, const char* function) {
    if (lua_isnoneornil(L, index))
        return script_application().game_dt();
    // Only a real number passes; a numeric string raises the error, although lua_tonumber would
    // convert it.
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "World.%s: argument %d must be a time step.", function, index);
    return f32(lua_tonumber(L, index));
}

int world_update(lua_State* L) {
    World& world = world_argument(L, "update");
    world.update(time_step_argument(L, 2, "update"), script_application().frame_time());
    return 0;
}

int world_update_animations(lua_State* L) {
    World& world = world_argument(L, "update_animations");
    world.update_animations(time_step_argument(L, 2, "update_animations"), nullptr);
    return 0;
}

// Calls the script function kept in the registry under the reference, with no arguments. An
// error is reported like any script error and does not stop the update.
void call_animation_callback(void* state, void* reference) {
    auto* L = static_cast<lua_State*>(state);
    // The function is pushed for pcall, which runs it with no arguments. lua_settop then drops
    // whatever the call left above results.base, so repeated callbacks do not make the stack grow.
    lua_rawgeti(L, LUA_REGISTRYINDEX, i32(intptr_t(reference)));
    LuaStack results = LuaEnvironment::from_state(L)->pcall(L, false, 0, 0);
    lua_settop(L, results.base);
}

int world_update_animations_with_callback(lua_State* L) {
    World& world = world_argument(L, "update_animations_with_callback");
    f32 dt = time_step_argument(L, 2, "update_animations_with_callback");
    if (lua_type(L, 3) != LUA_TFUNCTION)
        luaL_error(L, "World.update_animations_with_callback: argument 3 must be a function.");
    // luaL_ref pops what it stores, so a copy is pushed and the argument stays in place. The
    // registry entry gives the callback a plain integer that fits in its void pointer, as C++
    // cannot hold a Lua function directly.
    lua_pushvalue(L, 3);
    i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    AnimationTask callback{call_animation_callback,
                           {L, reinterpret_cast<void*>(intptr_t(reference))}};
    // The task lives in this stack frame and its registry entry is released right after, so
    // update_animations must not keep or run the callback once it has returned. Script errors are
    // caught inside the callback and do not skip the release.
    world.update_animations(dt, &callback);
    luaL_unref(L, LUA_REGISTRYINDEX, reference);
    return 0;
}

int world_update_scene(lua_State* L) {
    World& world = world_argument(L, "update_scene");
    world.update_scene(time_step_argument(L, 2, "update_scene"), script_application().frame_time());
    return 0;
}

int world_time(lua_State* L) {
    lua_pushnumber(L, world_argument(L, "time").time);
    return 1;
}

int world_delta_time(lua_State* L) {
    lua_pushnumber(L, world_argument(L, "delta_time").delta_time);
    return 1;
}

int world_can_spawn_unit(lua_State* L) {
    World& world = world_argument(L, "can_spawn_unit");
    u64 name = name_argument(L, 2, "can_spawn_unit");
    // A world without resources answers false instead of raising an error.
    lua_pushboolean(L, world.resources && world.resources->has(unit_type, name));
    return 1;
}

int world_spawn_unit(lua_State* L) {
    World& world = world_argument(L, "spawn_unit");
    u64 name = name_argument(L, 2, "spawn_unit");
    Matrix4x4 pose;
    i32 next = pose_argument(L, 3, pose);
    Unit* unit;
    // Nothing after the pose selects the simple spawn. With only a position at index 3, next is 4
    // and the top is 3, so this branch is taken; an explicit nil at index 4 makes the top 4 and
    // takes the full form.
    if (lua_gettop(L) < next) {
        unit = world.spawn_unit_simple(&name, &pose);
    } else {
        // A nil material becomes the hash 0. As pose_argument does not skip nil, a nil at index 3
        // is read here as the material, not as an empty position.
        u64 material = lua_isnil(L, next) ? 0 : name_argument(L, next, "spawn_unit");
        // Absent and nil both mean true, so only an explicit false turns the flag off.
        bool fire_spawned =
            lua_gettop(L) < next + 1 || lua_isnil(L, next + 1) || lua_toboolean(L, next + 1);
        unit = world.spawn_unit(&name, &material, &pose, 0, nullptr, fire_spawned);
    }
    // A spawn that yields no unit reaches the script as nil.
    push_unit(L, unit);
    return 1;
}

int world_destroy_unit(lua_State* L) {
    World& world = world_argument(L, "destroy_unit");
    world.destroy_unit(&unit_argument(L, 2, world, "destroy_unit"));
    return 0;
}

int world_num_units(lua_State* L) {
    lua_pushinteger(L, world_argument(L, "num_units").units.size());
    return 1;
}

int world_units(lua_State* L) {
    World& world = world_argument(L, "units");
    lua_createtable(L, i32(world.units.size()), 0);
    for (u32 i = 0; i < world.units.size(); ++i) {
        // Entry i of the array goes to i + 1, as Lua arrays start at 1. The table is a snapshot:
        // units spawned or destroyed later do not change it.
        push_unit(L, world.units[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int world_link_unit(lua_State* L) {
    World& world = world_argument(L, "link_unit");
    Unit& child = unit_argument(L, 2, world, "link_unit");
    // A number after the child is its node; every later argument then moves one place.
    i32 parent_index = 3;
    u32 child_node = 0;
    // Units are light userdata, so a number here can only be a node. link_unit(w, child, parent)
    // uses node 0 of both, while link_unit(w, child, 2, parent, 1) links node 2 of the child to
    // node 1 of the parent.
    if (lua_type(L, 3) == LUA_TNUMBER) {
        child_node = node_argument(L, 3, child, "link_unit");
        parent_index = 4;
    }
    Unit& parent = unit_argument(L, parent_index, world, "link_unit");
    // Each node is checked against its own unit, so the parent has to be resolved before its node.
    u32 parent_node =
        lua_gettop(L) > parent_index ? node_argument(L, parent_index + 1, parent, "link_unit") : 0;
    world.link_unit(&child, child_node, &parent, parent_node);
    return 0;
}

int world_unlink_unit(lua_State* L) {
    World& world = world_argument(L, "unlink_unit");
    world.unlink_unit(&unit_argument(L, 2, world, "unlink_unit"));
    return 0;
}

int world_update_unit(lua_State* L) {
    World& world = world_argument(L, "update_unit");
    world.update_unit(&unit_argument(L, 2, world, "update_unit"));
    return 0;
}

// A level pose from index on: an optional position, rotation and scale (each a temporary or nil).
// Returns the index after them.
i32 level_pose_argument(lua_State* L, i32 index, Matrix4x4& pose) {
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    Vector3 position{0.0f, 0.0f, 0.0f};
    Quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
    Vector3 scale{1.0f, 1.0f, 1.0f};
    // Unlike in a spawn pose, each part has a fixed place: position at index, rotation at index +
    // 1, scale at index + 2. A slot holding anything else, nil included, keeps its default without
    // an error.
    if (const f32* p = temporary_argument(L, environment, index, TempKind::vector3))
        position = {p[0], p[1], p[2]};
    if (const f32* q = temporary_argument(L, environment, index + 1, TempKind::quaternion))
        rotation = {q[0], q[1], q[2], q[3]};
    if (const f32* v = temporary_argument(L, environment, index + 2, TempKind::vector3))
        scale = {v[0], v[1], v[2]};
    pose = pose_from_rotation_position_scale(rotation, position, scale);
    // Always three further, whatever was found, so a script that wants a later argument must fill
    // the gap with nil.
    return index + 3;
}

// The "level" resource of the name at index; a Lua error when neither it nor a default is there.
const LevelResource* level_resource_argument(lua_State* L, World& world, i32 index,
                                             const char* function) {
    u64 name = name_argument(L, index, function);
    void* found = world.resources ? world.resources->get(LevelResource::type_id, name) : nullptr;
    // A world without resources ends here as well, with the same error. The message is built from
    // the hash, the only form of the name kept.
    if (!resource_present(found))
        luaL_error(L, "World.%s: level %s is not loaded.", function,
                   IdHash64::to_string(IdHash64(name)));
    return static_cast<const LevelResource*>(found);
}

// The level name's IdHash64 at index; 0 when absent or nil.
u64 level_name_argument(lua_State* L, i32 index, const char* function) {
    return lua_isnoneornil(L, index) ? 0 : name_argument(L, index, function);
}

// The IdHash32 set names of the array table at index.
void object_set_argument(lua_State* L, i32 index, ObjectSetFilter& out, const char* function) {
    if (!lua_istable(L, index))
        luaL_error(L, "World.%s: argument %d must be an array of object set names.", function,
                   index);
    // An empty table is accepted and leaves the filter empty.
    i32 count = i32(lua_objlen(L, index));
    for (i32 i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        // The name is read from the copy on the stack, so a number is converted there and the
        // script's table stays unchanged. The copy is popped only after hashing, since it keeps
        // the text alive.
        const char* set = lua_tostring(L, -1);
        if (!set)
            luaL_error(L, "World.%s: argument %d must be an array of object set names.", function,
                       index);
        // A name listed twice is entered once.
        out.get_or_insert(IdHash32(set).id);
        lua_pop(L, 1);
    }
}

// A level of world at index: only a listed level is one, so a destroyed one is refused.
Level& level_argument(lua_State* L, i32 index, World& world, const char* function) {
    void* pointer = lua_type(L, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, index) : nullptr;
    // The pointer is only compared with the listed levels and is not followed, so the address of a
    // destroyed level can be tested without reading its memory.
    for (Level* level : world.levels) {
        if (level == pointer)
            return *level;
    }
    luaL_error(L, "World.%s: argument %d must be a level of the world.", function, index);
    // luaL_error does not return; this tells the compiler so, as the function has no reference to
    // give back here.
    __builtin_unreachable();
}

void push_level(lua_State* L, Level* level) {
    if (level)
        lua_pushlightuserdata(L, level);
    else
        lua_pushnil(L);
}

int world_load_level(lua_State* L) {
    World& world = world_argument(L, "load_level");
    const LevelResource* resource = level_resource_argument(L, world, 2, "load_level");
    Matrix4x4 pose;
    // The pose takes indexes 3 to 5, so the optional level name is at index 6, even when all three
    // parts are nil.
    i32 next = level_pose_argument(L, 3, pose);
    u64 name = level_name_argument(L, next, "load_level");
    push_level(L, world.load_level(resource, &pose, &name));
    return 1;
}

int world_load_level_with_object_sets(lua_State* L) {
    const char* function = "load_level_with_object_sets";
    World& world = world_argument(L, function);
    const LevelResource* resource = level_resource_argument(L, world, 2, function);
    ObjectSetFilter included(default_allocator());
    ObjectSetFilter second(default_allocator());
    object_set_argument(L, 3, included, function);
    i32 next = 4;
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    // Argument 4 is either a second array of sets or already the position. With an array there,
    // the pose starts at 5 and the name is at 8; with a vector or nil, the pose starts at 4 and
    // the name is at 7. Any other value goes to object_set_argument and raises its error.
    if (lua_gettop(L) >= 4 && !lua_isnil(L, 4) &&
        !temporary_argument(L, environment, 4, TempKind::vector3)) {
        object_set_argument(L, 4, second, function);
        next = 5;
    }
    Matrix4x4 pose;
    next = level_pose_argument(L, next, pose);
    u64 name = level_name_argument(L, next, function);
    // The second filter is passed even when the script gave none; it is then empty, not null.
    push_level(L, world.load_level_with_object_sets(resource, &pose, &name, &included, &second));
    return 1;
}

int world_destroy_level(lua_State* L) {
    World& world = world_argument(L, "destroy_level");
    world.destroy_level(&level_argument(L, 2, world, "destroy_level"));
    return 0;
}

int world_num_levels(lua_State* L) {
    lua_pushinteger(L, world_argument(L, "num_levels").levels.size());
    return 1;
}

int world_levels(lua_State* L) {
    World& world = world_argument(L, "levels");
    lua_createtable(L, i32(world.levels.size()), 0);
    for (u32 i = 0; i < world.levels.size(); ++i) {
        push_level(L, world.levels[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// One entry of the World table: the name scripts use and the C function behind it. A new function
// needs only a new row in the array below.
struct Binding {
    const char* name;
    lua_CFunction function;
};

// In the World table's registration order.
constexpr Binding bindings[] = {
    {"update", world_update},
    {"update_animations", world_update_animations},
    {"update_animations_with_callback", world_update_animations_with_callback},
    {"update_scene", world_update_scene},
    {"time", world_time},
    {"delta_time", world_delta_time},
    {"can_spawn_unit", world_can_spawn_unit},
    {"spawn_unit", world_spawn_unit},
    {"destroy_unit", world_destroy_unit},
    {"num_units", world_num_units},
    {"units", world_units},
    {"link_unit", world_link_unit},
    {"unlink_unit", world_unlink_unit},
    {"update_unit", world_update_unit},
    {"load_level", world_load_level},
    {"load_level_with_object_sets", world_load_level_with_object_sets},
    {"destroy_level", world_destroy_level},
    {"num_levels", world_num_levels},
    {"levels", world_levels},
};

} // namespace

// The application parameter is not used here: the functions reach it through script_application()
// when they are called, so it must be stored there before scripts run them.
void register_world_script_api(LuaEnvironment& environment, Application&) {
    for (const Binding& binding : bindings)
        environment.register_function_plain(table, binding.name, binding.function);
}

} // namespace korvalin
