/*
 * Binds the World functions that scripts call, and the checks that tell whether a script's object
 * is still live. A bound function first turns its Lua arguments into C++ values, raising a Lua
 * error for a wrong one, and then calls the World. Work that can run script code is wrapped in a
 * WorldScriptCall: destructions asked for meanwhile are put off, and errors are kept until finish
 * raises them. Results are pushed before finish, since objects may be destroyed there. The host
 * given at registration reaches each function as an upvalue and each check as its context.
 */
#include "world/world_script.h"

#include "foundation/text/id_hash.h"
#include "particles/vector_field.h"
#include "particles/vector_field_world.h"
#include "render_objects/gui_world.h"
#include "render_objects/shading_environment.h"
#include "renderer/twins/line_object.h"
#include "resource/resource_manager.h"
#include "script/math/math_arguments.h"
#include "script/script_data.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/placement_pose.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_script_arguments.h"

#include <cstring>

namespace korvalin {

const WorldScriptHost& world_script_host(lua_State* L) {
    // Upvalue 1 is the host pointer that register_world_script_api stores with each binding, so
    // this works only inside a function registered there.
    return *static_cast<const WorldScriptHost*>(lua_touserdata(L, lua_upvalueindex(1)));
}

World& world_argument(lua_State* L, const char* function) {
    auto* world = static_cast<World*>(script_object(L, 1, script_object_kind::world));
    // luaL_error does not return, so the dereference below is reached only with a live world. The
    // other argument readers rely on the same thing.
    if (!world)
        luaL_error(L, "World.%s: argument 1 must be a world.", function);
    return *world;
}

// Reads what push_unit writes: a light userdata holding the reference shifted left by one with the
// low bit set. Reference 5 travels as 11, and 11 >> 1 gives 5 again. The value is never used as a
// pointer; it only names a slot to look up, so a unit that is gone is refused with an error.
Unit& unit_argument(lua_State* L, i32 index, World& world, const char* function) {
    Unit* unit = nullptr;
    if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
        uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        // Values with a clear low bit, or too large for 32 bits, are not unit references. Without
        // the upper bound the narrowing below would drop high bits and could name some other unit.
        if ((value & 1) && value <= 0xFFFFFFFFu)
            unit = referenced_unit(u32(value >> 1));
    }
    if (!unit || unit->owning_world() != &world)
        luaL_error(L, "World.%s: argument %d must be a unit of the world.", function, index);
    return *unit;
}

namespace {

const char* string_argument(lua_State* L, i32 index, const char* function, size_t& length) {
    // The type is tested first because lua_tolstring would turn a number into a string in place.
    // Numbers are therefore refused as names.
    const char* name =
        lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    if (!name)
        luaL_error(L, "World.%s: argument %d must be a name.", function, index);
    return name;
}

} // namespace

u64 name_argument(lua_State* L, i32 index, const char* function) {
    size_t length = 0;
    const char* name = string_argument(L, index, function, length);
    // The length from Lua is hashed rather than the text up to a terminator, so a name with an
    // embedded zero byte is hashed whole.
    return IdHash64::from_data(i32(length), name).id;
}

u32 name32_argument(lua_State* L, i32 index, const char* function) {
    size_t length = 0;
    const char* name = string_argument(L, index, function, length);
    return IdHash32::from_data(i32(length), name).id;
}

u32 node_argument(lua_State* L, i32 index, const Unit& unit, const char* function) {
    lua_Number value = lua_tonumber(L, index);
    // The range test is written as a negated "inside" so that NaN fails it, and it comes before
    // i32(value) so that only values within the node range are converted. With 4 nodes, 0 and 3
    // pass, while -1, 4 and 2.5 raise the error.
    if (lua_type(L, index) != LUA_TNUMBER ||
        !(value >= 0 && value < lua_Number(unit.graph().node_count)) || value != i32(value))
        luaL_error(L, "World.%s: argument %d must be a node index of its unit, from 0 to %d.",
                   function, index, i32(unit.graph().node_count) - 1);
    return u32(value);
}

f32 number_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "World.%s: argument %d must be a number.", function, index);
    return f32(lua_tonumber(L, index));
}

// Accepts an id in either signed or unsigned form. Going through i64 makes both agree: -1 and
// 4294967295 give the same u32, 0xFFFFFFFF. Fractions such as 1.5 fail the round trip and are
// refused, and NaN fails the range test before any conversion.
u32 id_argument(lua_State* L, i32 index, const char* function) {
    lua_Number value = lua_tonumber(L, index);
    if (lua_type(L, index) != LUA_TNUMBER || !(value >= -2147483648.0 && value <= 4294967295.0) ||
        value != lua_Number(i64(value)))
        luaL_error(L, "World.%s: argument %d must be an id.", function, index);
    return u32(i64(value));
}

const f32* temporary_argument(lua_State* L, i32 index, TempKind kind) {
    // Null means that the value at index is not a temporary of this kind. Callers use that both to
    // refuse an argument and to find out which optional argument is present.
    return find_temporary_floats(L, index, kind);
}

Vector3 vector3_argument(lua_State* L, i32 index, const char* function) {
    const f32* v = temporary_argument(L, index, TempKind::vector3);
    if (!v)
        luaL_error(L, "World.%s: argument %d must be a Vector3.", function, index);
    // The floats are copied out, so the result does not depend on how long the script's temporary
    // stays valid.
    return {v[0], v[1], v[2]};
}

Matrix4x4 matrix_argument(lua_State* L, i32 index, const char* function) {
    const f32* m = temporary_argument(L, index, TempKind::matrix4x4);
    if (!m)
        luaL_error(L, "World.%s: argument %d must be a Matrix4x4.", function, index);
    Matrix4x4 matrix;
    std::memcpy(matrix.m, m, sizeof matrix.m);
    return matrix;
}

void set_rotation(Matrix4x4& pose, const f32* rotation) {
    Quaternion q{rotation[0], rotation[1], rotation[2], rotation[3]};
    // A quaternion whose squared length is at most 1e-5 has no usable direction, so the pose keeps
    // the axes it had. The all-zero quaternion ends here.
    if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w <= 1e-5f)
        return;
    Matrix3x3 axes = Matrix3x3::from_quaternion(q);
    // Only the upper 3x3 part is written. The translation in row 3 stays, which lets pose_argument
    // set the position first and the rotation after it.
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 3; ++column)
            pose.m[row][column] = axes.m[row][column];
    }
}

// Reads a required position, then a rotation and a scale that may be nil or absent. The three
// places are fixed: from index 3 the rotation is at 4 and the scale at 5, and 6 is returned even
// when both were left out. A value of another type raises an error instead of being taken as
// missing.
i32 placement_argument(lua_State* L, i32 index, Matrix4x4& pose, const char* function) {
    Vector3 position = vector3_argument(L, index, function);
    Quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
    Vector3 scale{1.0f, 1.0f, 1.0f};
    ++index;
    if (const f32* q = temporary_argument(L, index, TempKind::quaternion))
        rotation = {q[0], q[1], q[2], q[3]};
    else if (!lua_isnoneornil(L, index))
        luaL_error(L, "World.%s: argument %d must be a Quaternion or nil.", function, index);
    ++index;
    if (const f32* v = temporary_argument(L, index, TempKind::vector3))
        scale = {v[0], v[1], v[2]};
    else if (!lua_isnoneornil(L, index))
        luaL_error(L, "World.%s: argument %d must be a Vector3 or nil.", function, index);
    pose = pose_from_rotation_position_scale(rotation, position, scale);
    return index + 1;
}

void push_unit(lua_State* L, const Unit* unit) {
    if (!unit) {
        lua_pushnil(L);
        return;
    }
    // The low bit marks the value as a unit reference for unit_argument, and a reference of 0
    // still gives a non-null pointer. Scripts hold the reference and not the Unit's address, so a
    // handle kept too long fails to resolve.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(unit->reference_handle()) << 1 | 1));
}

WorldScriptCall::WorldScriptCall(lua_State* L, World& world) : errors_(L), world_(world) {
    // From here until finish or the destructor the world counts as inside a script call, which is
    // what destroy_or_defer asks about. Arguments are read before this object is made, so a wrong
    // one raises its error with no call open.
    world.begin_script_call();
}

WorldScriptCall::~WorldScriptCall() {
    // Still open means that the scope was left without finish. The world's call is then abandoned,
    // so the world does not go on believing it is inside one.
    if (open_)
        world_.abandon_script_call();
}

void WorldScriptCall::finish(const WorldScriptHost& host) {
    // Cleared first so that the destructor does not end the same call again, even when raise below
    // leaves by an error.
    open_ = false;
    // A true answer means that the world's release was waiting for this call to end. The host
    // releases it now, and nothing after that may use world_. Raising comes last because an error
    // would skip whatever followed it.
    if (world_.end_script_call())
        host.release_world(world_);
    errors_.raise();
}

void push_member(lua_State* L, const char* kind, void* member) {
    // A missing member still gives the script an object of the right kind, an empty one, instead
    // of nil.
    if (member)
        push_script_object(L, kind, member);
    else
        push_empty_script_object(L, kind);
}

namespace {

constexpr const char* table = script_object_kind::world;

const u64 unit_type = IdHash64("unit").id;

// A spawn pose from index on: one matrix, or an optional position and an optional rotation.
// Returns the index after what was taken.
i32 pose_argument(lua_State* L, i32 index, Matrix4x4& pose) {
    // Starting from identity gives absent parts their defaults. Only what is found is consumed:
    // from index 3 a matrix returns 4, a position with a rotation returns 5, and neither returns
    // 3. A nil is not consumed, so it is left for the caller to read as its next argument.
    pose = Matrix4x4::identity();
    if (const f32* matrix = temporary_argument(L, index, TempKind::matrix4x4)) {
        std::memcpy(pose.m, matrix, sizeof pose.m);
        return index + 1;
    }
    if (const f32* position = temporary_argument(L, index, TempKind::vector3)) {
        // Row 3 of the matrix holds the translation.
        pose.m[3][0] = position[0];
        pose.m[3][1] = position[1];
        pose.m[3][2] = position[2];
        ++index;
    }
    if (const f32* rotation = temporary_argument(L, index, TempKind::quaternion)) {
        set_rotation(pose, rotation);
        ++index;
    }
    return index;
}

// The time step at index: a number, or the host's game time step when absent or nil.
f32 time_step_argument(lua_State* L, i32 index, const char* function) {
    if (lua_isnoneornil(L, index))
        return world_script_host(L).game_dt();
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "World.%s: argument %d must be a time step.", function, index);
    return f32(lua_tonumber(L, index));
}

int world_update(lua_State* L) {
    World& world = world_argument(L, "update");
    f32 dt = time_step_argument(L, 2, "update");
    WorldScriptCall call(L, world);
    world.update(dt, world_script_host(L).frame_time());
    call.finish(world_script_host(L));
    return 0;
}

int world_update_animations(lua_State* L) {
    World& world = world_argument(L, "update_animations");
    f32 dt = time_step_argument(L, 2, "update_animations");
    WorldScriptCall call(L, world);
    world.update_animations(dt, nullptr);
    call.finish(world_script_host(L));
    return 0;
}

// Calls the script function kept in the registry under the reference, with no arguments. An
// error does not stop the update: the caller's WorldScriptCall keeps it.
void call_animation_callback(void* state, void* reference) {
    auto* L = static_cast<lua_State*>(state);
    lua_rawgeti(L, LUA_REGISTRYINDEX, i32(intptr_t(reference)));
    // The call pops the function pushed above and returns without raising, so control goes back to
    // the animation update that is still running.
    LuaStack results = LuaEnvironment::from_state(L)->pcall(L, false, 0, 0);
    // Drops whatever the call left on the stack, so that the update gets it back at its former
    // depth.
    lua_settop(L, results.base);
}

int world_update_animations_with_callback(lua_State* L) {
    World& world = world_argument(L, "update_animations_with_callback");
    f32 dt = time_step_argument(L, 2, "update_animations_with_callback");
    if (lua_type(L, 3) != LUA_TFUNCTION)
        luaL_error(L, "World.update_animations_with_callback: argument 3 must be a function.");
    // The registry entry keeps the function alive for the whole update. The task carries only
    // pointers, so the integer reference travels as a void* and call_animation_callback turns it
    // back.
    lua_pushvalue(L, 3);
    i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    AnimationTask callback{call_animation_callback,
                           {L, reinterpret_cast<void*>(intptr_t(reference))}};
    WorldScriptCall call(L, world);
    world.update_animations(dt, &callback);
    // Released before finish, which may raise an error kept from the callback. After such an error
    // this line would not run and the registry would keep the function.
    luaL_unref(L, LUA_REGISTRYINDEX, reference);
    call.finish(world_script_host(L));
    return 0;
}

int world_update_scene(lua_State* L) {
    World& world = world_argument(L, "update_scene");
    f32 dt = time_step_argument(L, 2, "update_scene");
    WorldScriptCall call(L, world);
    world.update_scene(dt, world_script_host(L).frame_time());
    call.finish(world_script_host(L));
    return 0;
}

int world_time(lua_State* L) {
    lua_pushnumber(L, world_argument(L, "time").elapsed_time());
    return 1;
}

int world_delta_time(lua_State* L) {
    lua_pushnumber(L, world_argument(L, "delta_time").step_delta());
    return 1;
}

int world_can_spawn_unit(lua_State* L) {
    World& world = world_argument(L, "can_spawn_unit");
    u64 name = name_argument(L, 2, "can_spawn_unit");
    // With no resource manager the answer is false, not an error.
    lua_pushboolean(L,
                    world.services().resources && world.services().resources->has(unit_type, name));
    return 1;
}

int world_spawn_unit(lua_State* L) {
    World& world = world_argument(L, "spawn_unit");
    u64 name = name_argument(L, 2, "spawn_unit");
    // The unit table is fixed: a script that fills it is told so, the program goes on.
    if (UnitReference::live_count() >= UnitReference::slot_count)
        luaL_error(L, "World.spawn_unit: too many units: all %d unit references are in use.",
                   i32(UnitReference::slot_count));
    Matrix4x4 pose;
    i32 next = pose_argument(L, 3, pose);
    // No argument after the pose selects the simple spawn. For spawn_unit(world, name, position)
    // the top is 3 and next is 4, so it is simple; a fourth argument makes the top 4 and selects
    // the full spawn, even if that argument is nil.
    bool simple = lua_gettop(L) < next;
    u64 material = 0;
    bool fire_spawned = true;
    if (!simple) {
        // A nil material is passed on as 0, which lets a script give the last argument without
        // choosing a material.
        material = lua_isnil(L, next) ? 0 : name_argument(L, next, "spawn_unit");
        // Absent and nil both count as true. Only an explicit false turns the flag off.
        fire_spawned =
            lua_gettop(L) < next + 1 || lua_isnil(L, next + 1) || lua_toboolean(L, next + 1);
    }
    WorldScriptCall call(L, world);
    Unit* unit = simple ? world.spawn_unit_simple(&name, &pose)
                        : world.spawn_unit(&name, &material, &pose, 0, nullptr, fire_spawned);
    // Pushed before the call ends: a unit its spawn event destroyed goes then.
    push_unit(L, unit);
    call.finish(world_script_host(L));
    return 1;
}

// Destroys the record now, or, inside a call on the world, when the outermost one ends.
template <class Record>
int destroy_or_defer(lua_State* L, World& world, Record& record, void (World::*now)(Record*),
                     void (World::*later)(Record*)) {
    // A script can get here from within an update, as the animation callback does, while the world
    // is still working with its records. Destroying one at that moment would pull it from under
    // the code that called the script, so it is only queued.
    if (world.in_script_call()) {
        (world.*later)(&record);
        return 0;
    }
    // Outside any call this opens one of its own. If destroying the record runs scripts that
    // destroy more, those requests take the branch above, and their errors wait for finish.
    WorldScriptCall call(L, world);
    (world.*now)(&record);
    call.finish(world_script_host(L));
    return 0;
}

int world_destroy_unit(lua_State* L) {
    World& world = world_argument(L, "destroy_unit");
    Unit& unit = unit_argument(L, 2, world, "destroy_unit");
    return destroy_or_defer(L, world, unit, &World::destroy_unit, &World::defer_destroy_unit);
}

// Units waiting to be destroyed are still listed, but gone to scripts.
int world_num_units(lua_State* L) {
    World& world = world_argument(L, "num_units");
    lua_pushinteger(L, world.unit_count() - world.deferred_unit_count());
    return 1;
}

int world_units(lua_State* L) {
    World& world = world_argument(L, "units");
    // Sized for all listed units, which may be more than are pushed. The separate counter keeps
    // the array free of holes when units are skipped.
    lua_createtable(L, i32(world.unit_count()), 0);
    i32 listed = 0;
    for (Unit* unit : world.unit_list()) {
        // A unit whose reference no longer leads back to it is left out, since a script could do
        // nothing with its handle.
        if (UnitReference::unit(unit->reference_handle()) != unit)
            continue;
        push_unit(L, unit);
        lua_rawseti(L, -2, ++listed);
    }
    return 1;
}

int world_link_unit(lua_State* L) {
    World& world = world_argument(L, "link_unit");
    Unit& child = unit_argument(L, 2, world, "link_unit");
    // A number after the child is its node; every later argument then moves one place.
    i32 parent_index = 3;
    u32 child_node = 0;
    // Units arrive as light userdata, so a number here can only be the child's node. In
    // link_unit(world, child, 2, parent, 1) the child node is 2, the parent is argument 4 and its
    // node is argument 5. In link_unit(world, child, parent) both nodes are 0.
    if (lua_type(L, 3) == LUA_TNUMBER) {
        child_node = node_argument(L, 3, child, "link_unit");
        parent_index = 4;
    }
    Unit& parent = unit_argument(L, parent_index, world, "link_unit");
    u32 parent_node =
        lua_gettop(L) > parent_index ? node_argument(L, parent_index + 1, parent, "link_unit") : 0;
    // The test includes the child itself, so linking a unit to itself is refused as well. It has
    // to come before link_unit, which is handed the pair without any further check here.
    if (child.is_self_or_ancestor_of(&parent))
        luaL_error(L,
                   "World.link_unit: argument %d hangs under argument 2: linking would make a "
                   "cycle.",
                   parent_index);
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
    // Unlike pose_argument, this always uses three places, so a nil keeps its position in the
    // list. From index 3 the rotation is read at 4 and the scale at 5, and the next argument is at
    // 6.
    Vector3 position{0.0f, 0.0f, 0.0f};
    Quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
    Vector3 scale{1.0f, 1.0f, 1.0f};
    if (const f32* p = temporary_argument(L, index, TempKind::vector3))
        position = {p[0], p[1], p[2]};
    if (const f32* q = temporary_argument(L, index + 1, TempKind::quaternion))
        rotation = {q[0], q[1], q[2], q[3]};
    if (const f32* v = temporary_argument(L, index + 2, TempKind::vector3))
        scale = {v[0], v[1], v[2]};
    pose = pose_from_rotation_position_scale(rotation, position, scale);
    return index + 3;
}

// The "level" resource of the name at index; a Lua error when neither it nor a default is there.
const LevelResource* level_resource_argument(lua_State* L, World& world, i32 index,
                                             const char* function) {
    u64 name = name_argument(L, index, function);
    const LevelResource* found =
        world.services().resources ? world.services().resources->get<LevelResource>(name) : nullptr;
    if (!resource_present(found))
        luaL_error(L, "World.%s: level %s is not loaded.", function,
                   IdHash64::to_string(IdHash64(name)));
    return found;
}

// The level name's IdHash64 at index; 0 when absent or nil.
u64 level_name_argument(lua_State* L, i32 index, const char* function) {
    // Here 0 stands for a level without a name.
    return lua_isnoneornil(L, index) ? 0 : name_argument(L, index, function);
}

// The IdHash32 set names of the array table at index.
void object_set_argument(lua_State* L, i32 index, ObjectSetFilter& out, const char* function) {
    if (!lua_istable(L, index))
        luaL_error(L, "World.%s: argument %d must be an array of object set names.", function,
                   index);
    i32 count = i32(lua_objlen(L, index));
    for (i32 i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        // lua_tostring converts a number in place, but it works on the copy that rawgeti pushed,
        // so the script's table is not changed. The text is hashed before the pop, while the stack
        // still keeps the string alive.
        const char* set = lua_tostring(L, -1);
        if (!set)
            luaL_error(L, "World.%s: argument %d must be an array of object set names.", function,
                       index);
        out.get_or_insert(IdHash32(set).id);
        lua_pop(L, 1);
    }
}

// A level of world at index: only a listed level is one, so a destroyed one is refused.
Level& level_argument(lua_State* L, i32 index, World& world, const char* function) {
    void* pointer = script_handle_record(L, index, Level::script_tag);
    for (Level* level : world.level_list()) {
        // The pointer from the script is only compared here. The Level is used through the list's
        // own entry once the two match.
        if (level == pointer)
            return *level;
    }
    luaL_error(L, "World.%s: argument %d must be a level of the world.", function, index);
    // luaL_error never returns. This line tells the compiler so, as the function has no reference
    // to return.
    __builtin_unreachable();
}

int world_load_level(lua_State* L) {
    World& world = world_argument(L, "load_level");
    const LevelResource* resource = level_resource_argument(L, world, 2, "load_level");
    Matrix4x4 pose;
    i32 next = level_pose_argument(L, 3, pose);
    u64 name = level_name_argument(L, next, "load_level");
    WorldScriptCall call(L, world);
    // Pushed while the call is still open, because a level that a script asked to destroy during
    // loading may go when finish runs.
    push_script_record(L, world.load_level(resource, &pose, &name));
    call.finish(world_script_host(L));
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
    // A Vector3 in fourth place means that the second set list was left out and the pose begins
    // there. The pose then takes arguments 4 to 6 and the name is 7; with a second list they are 5
    // to 7 and 8. A nil in fourth place counts as an omitted position, not as an omitted list.
    if (lua_gettop(L) >= 4 && !lua_isnil(L, 4) && !temporary_argument(L, 4, TempKind::vector3)) {
        object_set_argument(L, 4, second, function);
        next = 5;
    }
    Matrix4x4 pose;
    next = level_pose_argument(L, next, pose);
    u64 name = level_name_argument(L, next, function);
    WorldScriptCall call(L, world);
    // Both filters are passed even when the second stayed empty, whereas load_level passes null
    // for both.
    push_script_record(
        L, world.load_level_with_object_sets(resource, &pose, &name, &included, &second));
    call.finish(world_script_host(L));
    return 1;
}

int world_destroy_level(lua_State* L) {
    World& world = world_argument(L, "destroy_level");
    Level& level = level_argument(L, 2, world, "destroy_level");
    return destroy_or_defer(L, world, level, &World::destroy_level, &World::defer_destroy_level);
}

int world_num_levels(lua_State* L) {
    // A deferred level leaves the World's list at once, so nothing is subtracted here, unlike in
    // num_units.
    lua_pushinteger(L, world_argument(L, "num_levels").level_list().size());
    return 1;
}

int world_levels(lua_State* L) {
    World& world = world_argument(L, "levels");
    std::span<Level* const> levels = world.level_list();
    lua_createtable(L, i32(levels.size()), 0);
    for (u32 i = 0; i < levels.size(); ++i) {
        push_script_record(L, levels[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int world_physics_world(lua_State* L) {
    push_member(L, script_object_kind::physics_world,
                world_argument(L, "physics_world").services().physics_world);
    return 1;
}

int world_create_line_object(lua_State* L) {
    World& world = world_argument(L, "create_line_object");
    // An absent second argument reads as false.
    push_script_record(L, world.create_line_object(lua_toboolean(L, 2)));
    return 1;
}

// A line object that world made for a script and still holds.
LineObject& line_object_argument(lua_State* L, i32 index, World& world, const char* function) {
    void* pointer = script_handle_record(L, index, script_type_tag::line_object);
    // The handle's tag shows only that it was made for a line object. The world has to confirm
    // that it still holds this one before the pointer is used.
    if (!pointer || !world.holds_line_object(static_cast<LineObject*>(pointer)))
        luaL_error(L, "World.%s: argument %d must be a line object of the world.", function, index);
    return *static_cast<LineObject*>(pointer);
}

int world_destroy_line_object(lua_State* L) {
    World& world = world_argument(L, "destroy_line_object");
    world.destroy_line_object(&line_object_argument(L, 2, world, "destroy_line_object"));
    return 0;
}

int world_set_flow_callback_object(lua_State* L) {
    World& world = world_argument(L, "set_flow_callback_object");
    // luaL_ref never returns -2, so the world can tell "no object" from a kept reference. Passing
    // nil therefore clears the callback object.
    i32 reference = -2;
    if (!lua_isnoneornil(L, 2)) {
        lua_pushvalue(L, 2);
        reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    // The registry reference is handed to the world with this call and is not released here.
    world.set_flow_callback_object(reference);
    return 0;
}

// Bound where a name must answer but there is nothing to do.
int nothing(lua_State*) {
    return 0;
}

int world_orvella_world(lua_State* L) {
    push_member(L, script_object_kind::orvella_world,
                world_argument(L, "orvella_world").services().orvella_world);
    return 1;
}

int world_storyteller(lua_State* L) {
    push_member(L, script_object_kind::storyteller,
                world_argument(L, "storyteller").services().storyteller);
    return 1;
}

int world_set_data(lua_State* L) {
    LuaStack arguments(L, 1);
    script_data_set_from_lua(world_argument(L, "set_data").script_data(), arguments);
    return 0;
}

int world_get_data(lua_State* L) {
    LuaStack arguments(L, 1);
    // The number of values pushed is returned straight to Lua as the number of results.
    return script_data_push_to_lua(world_argument(L, "get_data").script_data(), arguments);
}

int world_has_data(lua_State* L) {
    LuaStack arguments(L, 1);
    return script_data_has(world_argument(L, "has_data").script_data(), arguments);
}

int world_clear_permanent_lines(lua_State* L) {
    World& world = world_argument(L, "clear_permanent_lines");
    if (world.services().permanent_lines)
        world.services().permanent_lines->reset();
    return 0;
}

int world_debug_camera_pose(lua_State* L) {
    World& world = world_argument(L, "debug_camera_pose");
    return MathArguments(L, "World.debug_camera_pose").push(world.camera_pose());
}

int world_create_shading_environment(lua_State* L) {
    const char* function = "create_shading_environment";
    World& world = world_argument(L, function);
    u64 name = 0;
    if (!lua_isnoneornil(L, 2)) {
        name = name_argument(L, 2, function);
    } else {
        // Without its key the configuration names no environment to fall back on.
        const char* fallback = world_script_host(L).default_shading_environment();
        if (!fallback)
            luaL_error(L,
                       "World.%s: no name given, and the render configuration has no "
                       "\"default_shading_environment\".",
                       function);
        // The fallback is plain text, so it is hashed here to the 64-bit form that name_argument
        // gives for a name from the script.
        name = IdHash64(fallback).id;
    }
    push_script_record(L, world.create_shading_environment(name));
    return 1;
}

// A shading environment that world made and still holds.
ShadingEnvironment& shading_environment_argument(lua_State* L, i32 index, World& world,
                                                 const char* function) {
    void* pointer = script_handle_record(L, index, script_type_tag::shading_environment);
    for (ShadingEnvironment* environment : world.shading_environment_list()) {
        // The record is matched by address against this world's own list, so an environment of
        // another world is refused too.
        if (environment == pointer)
            return *environment;
    }
    luaL_error(L, "World.%s: argument %d must be a shading environment of the world.", function,
               index);
    __builtin_unreachable();
}

int world_set_shading_environment(lua_State* L) {
    const char* function = "set_shading_environment";
    World& world = world_argument(L, function);
    ShadingEnvironment& environment = shading_environment_argument(L, 2, world, function);
    // The name is read as an argument of the call, so a wrong one raises its error before the
    // world is changed.
    world.set_shading_environment(&environment, name_argument(L, 3, function));
    return 0;
}

int world_destroy_shading_environment(lua_State* L) {
    const char* function = "destroy_shading_environment";
    World& world = world_argument(L, function);
    world.destroy_shading_environment(&shading_environment_argument(L, 2, world, function));
    return 0;
}

int world_render_time(lua_State* L) {
    lua_pushnumber(L, world_argument(L, "render_time").render_elapsed_time());
    return 1;
}

int world_scatter_system(lua_State* L) {
    push_member(L, script_object_kind::scatter_system,
                world_argument(L, "scatter_system").services().brush_system);
    return 1;
}

int world_vector_field(lua_State* L) {
    World& world = world_argument(L, "vector_field");
    u32 name = name32_argument(L, 2, "vector_field");
    VectorField* field = nullptr;
    if (VectorFieldWorld* fields = world.services().vector_field_world) {
        // Looking the name up first means that asking again for the same name answers with the
        // existing field. A new one is made only when none is found, and without a vector field
        // world the field stays null.
        field = fields->find(name);
        if (!field)
            field = fields->create(name);
    }
    push_script_record(L, field);
    return 1;
}

// Compares what the two userdata hold, without trusting it: a released world equals only
// another userdata of the same released world.
int world_equal(lua_State* L) {
    auto held = [L](i32 index) -> void* {
        // Kind and size are both checked before the userdata is read as a pointer, because a
        // script can hand in any value.
        if (!is_script_object(L, index, script_object_kind::world) ||
            lua_objlen(L, index) != sizeof(void*))
            return nullptr;
        return *static_cast<void**>(lua_touserdata(L, index));
    };
    // The raw comparison makes a userdata equal to itself even when it holds nothing. Without the
    // test of held(1), two values that are not worlds would both give null and compare equal.
    lua_pushboolean(L, lua_rawequal(L, 1, 2) || (held(1) && held(1) == held(2)));
    return 1;
}

template <class T> bool listed(const PodArray<T*>& list, const void* object) {
    for (const T* item : list) {
        // Only addresses are compared, so object may already be gone when this is asked.
        if (item == object)
            return true;
    }
    return false;
}

// The kinds' checks: an object is live while a world the host lists holds it.
template <class Holds> bool held_by_a_world(const void* context, Holds holds) {
    // The context is the host pointer given at registration. The host's list is read anew on each
    // check, so a world that has left it no longer keeps its members live.
    for (const World* world : static_cast<const WorldScriptHost*>(context)->worlds()) {
        if (holds(*world))
            return true;
    }
    return false;
}

// A world whose release waits for a call to end is gone to scripts already.
bool world_is_live(const void* object, const void* context) {
    return held_by_a_world(context, [object](const World& world) {
        // The pending test matters between the request to release a world and the end of its
        // outermost call, when the host may still list it.
        return &world == object && !world.release_pending();
    });
}

bool storyteller_is_live(const void* object, const void* context) {
    return held_by_a_world(
        context, [object](const World& world) { return world.services().storyteller == object; });
}

bool physics_world_is_live(const void* object, const void* context) {
    return held_by_a_world(
        context, [object](const World& world) { return world.services().physics_world == object; });
}

bool orvella_world_is_live(const void* object, const void* context) {
    return held_by_a_world(
        context, [object](const World& world) { return world.services().orvella_world == object; });
}

bool scatter_system_is_live(const void* object, const void* context) {
    return held_by_a_world(
        context, [object](const World& world) { return world.services().brush_system == object; });
}

bool video_player_is_live(const void* object, const void* context) {
    return held_by_a_world(context, [object](const World& world) {
        // A world without a GUI world holds no players, so the null test has to come before the
        // list is read.
        return world.services().gui_world &&
               listed(world.services().gui_world->video_players(), object);
    });
}

struct KindCheck {
    const char* kind;
    ScriptObjectCheck check;
};

// Each kind is paired with the check that decides whether a script's object is still live. The
// members a World has at most one of are compared with its services, and video players are
// searched for in a list.
constexpr KindCheck kinds[] = {
    {script_object_kind::world, world_is_live},
    {script_object_kind::storyteller, storyteller_is_live},
    {script_object_kind::physics_world, physics_world_is_live},
    {script_object_kind::orvella_world, orvella_world_is_live},
    {script_object_kind::scatter_system, scatter_system_is_live},
    {script_object_kind::video_player, video_player_is_live},
};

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
    {"physics_world", world_physics_world},
    {"create_line_object", world_create_line_object},
    {"destroy_line_object", world_destroy_line_object},
    {"create_particles", world_create_particles},
    {"destroy_particles", world_destroy_particles},
    {"destroy_all_particles", world_destroy_all_particles},
    {"stop_spawning_particles", world_stop_spawning_particles},
    {"stop_spawning_all_particles", world_stop_spawning_all_particles},
    {"are_particles_playing", world_are_particles_playing},
    {"move_particles", world_move_particles},
    {"link_particles", world_link_particles},
    {"find_particles_variable", world_find_particles_variable},
    {"set_particles_variable", world_set_particles_variable},
    {"create_screen_gui", world_create_screen_gui},
    {"create_world_gui", world_create_world_gui},
    {"destroy_gui", world_destroy_gui},
    {"create_video_player", world_create_video_player},
    {"destroy_video_player", world_destroy_video_player},
    {"set_flow_callback_object", world_set_flow_callback_object},
    {"load_level", world_load_level},
    {"load_level_with_object_sets", world_load_level_with_object_sets},
    {"destroy_level", world_destroy_level},
    {"num_levels", world_num_levels},
    {"levels", world_levels},
    {"level", nothing},
    {"play_sound", world_play_sound},
    {"stop_sound", world_stop_sound},
    {"set_listener", world_set_listener},
    {"set_sound_position", world_set_sound_position},
    {"set_sound_range", world_set_sound_range},
    {"set_sound_volume", world_set_sound_volume},
    {"set_mixer_volume", world_set_mixer_volume},
    {"set_sound_environment", world_set_sound_environment},
    {"link_sound", world_link_sound},
    {"orvella_world", world_orvella_world},
    {"storyteller", world_storyteller},
    {"set_data", world_set_data},
    {"get_data", world_get_data},
    {"has_data", world_has_data},
    {"clear_permanent_lines", world_clear_permanent_lines},
    {"debug_camera_pose", world_debug_camera_pose},
    {"create_shading_environment", world_create_shading_environment},
    {"set_shading_environment", world_set_shading_environment},
    {"destroy_shading_environment", world_destroy_shading_environment},
    {"render_time", world_render_time},
    {"scatter_system", world_scatter_system},
    {"vector_field", world_vector_field},
    {"__eq", world_equal},
    {"replay", nothing},
};
// Adding or removing a binding means changing this number too; otherwise the build stops here.
static_assert(sizeof bindings / sizeof bindings[0] == 63);

} // namespace

void register_world_script_api(LuaEnvironment& environment, const WorldScriptHost& host) {
    // Both loops store the host's address and not a copy, so the host must stay in place for as
    // long as the environment can call these functions or run these checks.
    for (const KindCheck& kind : kinds)
        register_script_object_kind(environment, kind.kind, kind.check, &host);
    // Lua takes upvalues as plain void*, hence the cast. world_script_host gives the pointer back
    // as const.
    void* upvalue = const_cast<WorldScriptHost*>(&host);
    for (const Binding& binding : bindings)
        environment.register_function(table, binding.name, binding.function, upvalue);
}

// Empties the script objects that refer to a world and its members. The members are found through
// the world's services, so this has to run while those pointers and the GUI world's player list
// are still intact, before any of them is destroyed.
void clear_world_script_objects(lua_State* L, World& world) {
    clear_script_object(L, script_object_kind::world, &world);
    clear_script_object(L, script_object_kind::storyteller, world.services().storyteller);
    clear_script_object(L, script_object_kind::physics_world, world.services().physics_world);
    clear_script_object(L, script_object_kind::orvella_world, world.services().orvella_world);
    clear_script_object(L, script_object_kind::scatter_system, world.services().brush_system);
    // A world can have several video players, so each one in the list is cleared in turn.
    if (world.services().gui_world) {
        for (VideoPlayer* player : world.services().gui_world->video_players())
            clear_script_object(L, script_object_kind::video_player, player);
    }
}

} // namespace korvalin
