// The Unit table's functions for animation, visibility, flow, decals and mesh queries.

#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "animation/simple_animation_player.h"
#include "foundation/math/math_values.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "render_objects/decal_projection.h"
#include "render_objects/terrain.h"
#include "render_objects/world_decals.h"
#include "renderer/twins/mesh_object.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_lua_nodes.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"
#include "world/world_owners.h"
#include "world/world_script.h"
#include "world/world_script_arguments.h"

#include <cfloat>
#include <cstring>

namespace korvalin::unit_script {

namespace {

// Capacity of the local state arrays in animation_get_state, animation_set_state and
// animation_layer_info. It is also the limit given to get_state, so an array and its limit have to
// change together.
constexpr u32 max_state_values = 32;
// Path arrays of this length start zeroed, so a shorter path reaches the unit followed by zero
// ids. The length is part of the parameter type in property_path.
constexpr u32 max_property_names = 12;

// refuse raises a Lua error and does not come back, so the dereference below it is reached only
// with a blender present.
AnimationBlender& blender_of(const UnitArguments& a, Unit& unit) {
    if (!unit.animation_blender())
        a.refuse(1, "a unit with an animation blender");
    return *unit.animation_blender();
}

// The unit of argument 1, which must have a blender: state machines drive it.
Unit& blended_unit(const UnitArguments& a) {
    Unit& unit = a.unit();
    // Called for its check alone; the reference it returns is not needed here.
    blender_of(a, unit);
    return unit;
}

// Same pattern as blender_of. The reference belongs to the unit's current machine, so fetch it
// anew in each Lua call instead of keeping it.
AnimationStateMachine& machine_of(const UnitArguments& a, Unit& unit) {
    if (!unit.animation_state_machine())
        a.refuse(1, "a unit with an animation state machine");
    return *unit.animation_state_machine();
}

// The group a simple animation plays on: the IdHash32 of the name at index, 0 when absent.
const NodeGroup* simple_animation_group(const UnitArguments& a, const Unit& unit, i32 index) {
    // An absent name is looked up as id 0 like any other. The callers test the result for null, so
    // a failed lookup is not a Lua error.
    u32 name = a.has(index) ? a.name32(index) : 0;
    return find_node_group(unit.source_resource().simple_animation_groups, name);
}

} // namespace

// A group the resource lacks plays nothing.
int play_simple_animation(lua_State* L) {
    UnitArguments a(L, "Unit.play_simple_animation");
    Unit& unit = a.unit();
    SimpleAnimationOptions options{};
    // FLT_MAX marks a bound the script did not give. start takes the same value because this
    // function has no argument for it.
    options.from = a.has(2) ? a.number_value(2) : FLT_MAX;
    options.to = a.has(3) ? a.number_value(3) : FLT_MAX;
    options.start = FLT_MAX;
    // An absent flag means no loop here, while crossfade_animation loops by default. By Lua's
    // rules the number 0 and the empty string count as true.
    options.loop = a.has(4) && lua_toboolean(L, 4);
    options.speed = a.has(5) ? a.number_value(5) : 1.0f;
    const NodeGroup* group = simple_animation_group(a, unit, 6);
    SimpleAnimationPlayer* player = unit.owning_world()->services().simple_animation_player;
    // The test comes after the arguments are read, so a bad argument still raises its error when
    // there is no group or player.
    if (!group || !player)
        return 0;
    // The merge options are the three floats that set_animation_merge_options stores, passed on as
    // AnimationPlaybackParameters. Their order, max_start_time, max_drift, clock_fidelity, must
    // therefore match that struct's layout.
    player->play(
        &unit.graph(),
        reinterpret_cast<const AnimationResource*>(
            unit.source_resource().simple_animation_data.data()),
        reinterpret_cast<const i32*>(group->indices.data()), &options,
        reinterpret_cast<const AnimationPlaybackParameters*>(unit.animation_merge_options()));
    // Reached only after play was called; the early return above leaves the unit as it was.
    keep_unit_awake(unit, 5);
    return 0;
}

// The group name is argument 2 here but argument 6 in play_simple_animation. Both use the same
// lookup, so a script stops a group by giving the name it was started with, or none if it gave
// none.
int stop_simple_animation(lua_State* L) {
    UnitArguments a(L, "Unit.stop_simple_animation");
    Unit& unit = a.unit();
    const NodeGroup* group = simple_animation_group(a, unit, 2);
    SimpleAnimationPlayer* player = unit.owning_world()->services().simple_animation_player;
    if (group && player)
        player->stop(&unit.graph(), reinterpret_cast<const i32*>(group->indices.data()));
    return 0;
}

// Only "offset" blends in offset mode; "normal", any other text and none blend normally.
int crossfade_animation(lua_State* L) {
    UnitArguments a(L, "Unit.crossfade_animation");
    Unit& unit = a.unit();
    AnimationBlender& blender = blender_of(a, unit);
    u64 name = a.name64(2);
    u32 layer = a.has(3) ? u32(a.integer(3)) : 0;
    f32 time = a.has(4) ? a.number_value(4) : 0.0f;
    // An absent flag loops; only an explicit false or nil value can turn looping off.
    bool loop = !a.has(5) || lua_toboolean(L, 5);
    // The type is tested first because lua_tostring gives null for a table or boolean, which
    // strcmp cannot take, and would turn a number into a string in place.
    u32 mode = lua_type(L, 6) == LUA_TSTRING && !std::strcmp(lua_tostring(L, 6), "offset") ? 1 : 0;
    // Without a resource manager the clip stays null and meets the same presence check as a name
    // that is not loaded, so the script gets one kind of error for both.
    ResourceManager* resources = unit.owning_world()->resource_manager();
    AnimationResource* clip = resources ? resources->get<AnimationResource>(name) : nullptr;
    if (!resource_present(clip)) {
        char expected[96];
        // snprintf cuts the text to the buffer and still ends it with a NUL, so a long name
        // shortens the message and cannot overrun it.
        std::snprintf(expected, sizeof expected, "a loaded animation (%s is not)",
                      IdHash64::to_string(IdHash64(name)));
        a.refuse(2, expected);
    }
    // The handle goes back to the script, which passes it as argument 2 to
    // crossfade_animation_set_time and crossfade_animation_set_speed.
    u32 handle = blender.crossfade(clip, layer, time, loop, mode, nullptr, 0);
    lua_pushinteger(L, handle);
    return 1;
}

int crossfade_animation_set_time(lua_State* L) {
    UnitArguments a(L, "Unit.crossfade_animation_set_time");
    AnimationBlender& blender = blender_of(a, a.unit());
    // The number is turned back into the unsigned type that crossfade_animation returned its
    // handle in.
    blender.set_crossfade_time(u32(a.integer(2)), a.number_value(3));
    return 0;
}

int crossfade_animation_set_speed(lua_State* L) {
    UnitArguments a(L, "Unit.crossfade_animation_set_speed");
    AnimationBlender& blender = blender_of(a, a.unit());
    blender.set_crossfade_speed(u32(a.integer(2)), a.number_value(3));
    return 0;
}

int is_crossfading_animation(lua_State* L) {
    UnitArguments a(L, "Unit.is_crossfading_animation");
    return a.push_boolean(blender_of(a, a.unit()).is_crossfading());
}

int set_bones_lod(lua_State* L) {
    UnitArguments a(L, "Unit.set_bones_lod");
    AnimationBlender& blender = blender_of(a, a.unit());
    // A blender without bones gives a count of 0, so index_below refuses whatever level was
    // passed, and the bones pointer is not dereferenced below.
    u32 lod_count = blender.bones ? blender.bones->lod_count : 0;
    u32 level = a.index_below(2, lod_count, "a bones LOD level");
    blender.set_bones_lod(blender.bones->lod_bones(level));
    return 0;
}

int set_animation_merge_options(lua_State* L) {
    UnitArguments a(L, "Unit.set_animation_merge_options");
    Unit& unit = a.unit();
    // Starts from the unit's current values, so an option the script does not name keeps what it
    // had.
    f32 options[3] = {unit.animation_merge_options()[0], unit.animation_merge_options()[1],
                      unit.animation_merge_options()[2]};
    static const char* const keys[3] = {"max_start_time", "max_drift", "clock_fidelity"};
    // Names and values alternate from argument 2: with five arguments the pairs are (2, 3) and (4,
    // 5). With four, the name at 4 has no value and is ignored. An unknown name is skipped with
    // its value unread, and a repeated name takes its last value.
    for (i32 key = 2; key + 1 <= lua_gettop(L); key += 2) {
        size_t length = 0;
        const char* name = a.string(key, length);
        for (u32 k = 0; k < 3; ++k) {
            if (!std::strcmp(name, keys[k]))
                options[k] = a.number_value(key + 1);
        }
    }
    // Stored once, after the loop, so an error at a later pair leaves the unit's options
    // untouched.
    unit.set_merge_options(options);
    return 0;
}

namespace {

// The position in this list is the number kept in the blender's root_mode. Both functions below
// rely on it, so reordering the names would change which mode a script sets and reads.
constexpr const char* root_modes[4] = {"ignore", "delta_transform", "delta_position",
                                       "delta_rotation"};

} // namespace

int animation_root_mode(lua_State* L) {
    UnitArguments a(L, "Unit.animation_root_mode");
    u32 mode = blender_of(a, a.unit()).root_mode;
    // A mode outside 0 to 3 is reported as "ignore", which also keeps the index inside the list.
    lua_pushstring(L, mode < 4 ? root_modes[mode] : root_modes[0]);
    return 1;
}

// Any other text leaves the mode as it was; a text that only starts with a mode's name is not
// that mode.
int set_animation_root_mode(lua_State* L) {
    UnitArguments a(L, "Unit.set_animation_root_mode");
    AnimationBlender& blender = blender_of(a, a.unit());
    size_t length = 0;
    const char* text = a.string(2, length);
    // The list index that matches becomes the mode. Nothing is written before a match, so unknown
    // text falls through without an error.
    for (u32 mode = 0; mode < 4; ++mode) {
        if (!std::strcmp(text, root_modes[mode]))
            blender.root_mode = mode;
    }
    return 0;
}

int animation_wanted_root_pose(lua_State* L) {
    UnitArguments a(L, "Unit.animation_wanted_root_pose");
    Unit& unit = a.unit();
    AnimationBlender& blender = blender_of(a, unit);
    const NodeTransform& root = unit.graph().locals[0];
    // In the other modes the root's local pose is returned as it stands; only in ignore mode is
    // the blender's delta multiplied in below.
    if (blender.root_mode != root_mode_ignore)
        return a.push(root.to_matrix4x4());
    NodeTransform delta;
    Matrix3x3 rotation = Matrix3x3::from_quaternion(blender.root_delta_rotation);
    std::memcpy(delta.rotation, rotation.m, sizeof delta.rotation);
    delta.position = blender.root_delta_position;
    // Unit scale leaves the root's own scale unchanged by the product. All three parts of delta
    // are set here, since it is declared without values.
    delta.scale = {1.0f, 1.0f, 1.0f};
    return a.push(NodeTransform::multiply(delta, root).to_matrix4x4());
}

// The delta position turned by the root's local rotation, q v q^-1, whatever the root mode.
int animation_wanted_root_translation(lua_State* L) {
    UnitArguments a(L, "Unit.animation_wanted_root_translation");
    Unit& unit = a.unit();
    AnimationBlender& blender = blender_of(a, unit);
    Matrix3x3 rotation;
    std::memcpy(rotation.m, unit.graph().locals[0].rotation, sizeof rotation.m);
    Quaternion q = Quaternion::from_matrix3(rotation);
    // The vector becomes a quaternion with w = 0, the form the product q v q^-1 needs; x, y and z
    // of the result are the turned vector.
    Quaternion v{blender.root_delta_position.x, blender.root_delta_position.y,
                 blender.root_delta_position.z, 0.0f};
    // Dividing the conjugate by the squared length gives a true inverse even when q is not of unit
    // length: for q = (0, 0, 0, 2), n is 4 and the inverse has w = 2 / 4 = 0.5, so their product
    // is 1. A zero q would divide by zero, so it gets the identity instead and the result is the
    // zero vector.
    f32 n = math::dot(q, q);
    Quaternion inverse = n > 0.0f ? Quaternion{-q.x / n, -q.y / n, -q.z / n, q.w / n}
                                  : Quaternion{0.0f, 0.0f, 0.0f, 1.0f};
    Quaternion turned = math::multiply(math::multiply(q, v), inverse);
    return a.push(Vector3{turned.x, turned.y, turned.z});
}

int has_animation_state_machine(lua_State* L) {
    UnitArguments a(L, "Unit.has_animation_state_machine");
    return a.push_boolean(a.unit().animation_state_machine() != nullptr);
}

int enable_animation_state_machine(lua_State* L) {
    UnitArguments a(L, "Unit.enable_animation_state_machine");
    Unit& unit = blended_unit(a);
    unit.enable_state_machine();
    return 0;
}

int disable_animation_state_machine(lua_State* L) {
    UnitArguments a(L, "Unit.disable_animation_state_machine");
    Unit& unit = blended_unit(a);
    unit.disable_state_machine();
    return 0;
}

int set_animation_state_machine(lua_State* L) {
    UnitArguments a(L, "Unit.set_animation_state_machine");
    // Only a blender is required. machine_of is not used, so a unit that has no state machine yet
    // can be given one.
    Unit& unit = blended_unit(a);
    unit.set_state_machine(a.name64(2));
    return 0;
}

int has_animation_event(lua_State* L) {
    UnitArguments a(L, "Unit.has_animation_event");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    return a.push_boolean(machine.has_event(a.name32(2)));
}

// With a variable index and a value after the name the event carries them (count 1); with only a
// third argument it carries an empty record (count 0); with none, no record.
int animation_event(lua_State* L) {
    UnitArguments a(L, "Unit.animation_event");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    u32 event = a.name32(2);
    if (lua_gettop(L) < 3) {
        machine.trigger_event(event, nullptr);
        return 0;
    }
    // The record lives on this function's stack, so its address is valid only until trigger_event
    // returns.
    AnimationEventParameter parameter{0, 0, 0.0f};
    if (lua_gettop(L) >= 4) {
        parameter.variable = a.integer(3);
        parameter.value = a.number_value(4);
        parameter.count = 1;
    }
    machine.trigger_event(event, &parameter);
    return 0;
}

int animation_find_variable(lua_State* L) {
    UnitArguments a(L, "Unit.animation_find_variable");
    i32 index = machine_of(a, a.unit()).find_variable(a.name32(2));
    // A negative index becomes nil, so a script can test the result directly;
    // animation_find_constraint_target does not convert its result.
    if (index < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, index);
    return 1;
}

namespace {

// The count comes from the machine itself, so the result can index variables without another
// check.
u32 variable_argument(const UnitArguments& a, const AnimationStateMachine& machine) {
    return a.index_below(2, machine.variables.size(), "a state machine variable");
}

u32 constraint_target_argument(const UnitArguments& a, const AnimationStateMachine& machine) {
    return a.index_below(2, machine.constraint_targets.size(), "a constraint target");
}

} // namespace

int animation_get_variable(lua_State* L) {
    UnitArguments a(L, "Unit.animation_get_variable");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    lua_pushnumber(L, machine.variables[variable_argument(a, machine)]);
    return 1;
}

int animation_set_variable(lua_State* L) {
    UnitArguments a(L, "Unit.animation_set_variable");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    u32 index = variable_argument(a, machine);
    // The value is read before the store, so an argument that is refused leaves the variable as it
    // was.
    machine.variables[index] = a.number_value(3);
    return 0;
}

int animation_find_constraint_target(lua_State* L) {
    UnitArguments a(L, "Unit.animation_find_constraint_target");
    // The index is passed on unconverted. If it is negative, the getter and setter below refuse it
    // when the script hands it to them.
    lua_pushinteger(L, machine_of(a, a.unit()).find_constraint_target(a.name32(2)));
    return 1;
}

int animation_get_constraint_target(lua_State* L) {
    UnitArguments a(L, "Unit.animation_get_constraint_target");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    return a.push(machine.constraint_targets[constraint_target_argument(a, machine)]);
}

// A vector moves the target, a quaternion turns it in place, a matrix replaces it.
int animation_set_constraint_target(lua_State* L) {
    UnitArguments a(L, "Unit.animation_set_constraint_target");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    // A reference into the machine's own array: the writes below change the target at once, with
    // no later step to commit them.
    Matrix4x4& target = machine.constraint_targets[constraint_target_argument(a, machine)];
    const void* pointer = lua_type(L, 3) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 3) : nullptr;
    // Light userdata is first looked up as a temporary. If that finds no kind, the argument is
    // tried as a vector box and then as a quaternion box. Whatever is left, matrices included,
    // goes to the last branch.
    TempKind kind = pointer ? temporary_kind(a.environment, pointer) : TempKind::none;
    if (kind == TempKind::none && find_box_floats(L, 3, vector3_box_table, sizeof(Vector3)))
        kind = TempKind::vector3;
    if (kind == TempKind::none && find_box_floats(L, 3, quaternion_box_table, sizeof(Quaternion)))
        kind = TempKind::quaternion;
    if (kind == TempKind::vector3) {
        // Row 3 holds the position, so the target keeps its rotation rows.
        math::set_row(target, 3, a.vector3_value(3));
    } else if (kind == TempKind::quaternion) {
        Quaternion q = a.quaternion_value(3);
        // The new rows are built around the target's present position, and rows 0 to 2 are then
        // copied whole. Any scale they held is replaced. Row 3 keeps its x, y and z.
        Matrix4x4 turned = math::rotation_matrix(q, math::row(target, 3));
        for (u32 r = 0; r < 3; ++r)
            std::memcpy(target.m[r], turned.m[r], sizeof target.m[r]);
        target.m[3][3] = 1.0f;
    } else {
        // matrix4x4_value raises the error for an argument of any wrong kind, and it does so
        // before the assignment, so the target keeps its old value.
        target = a.matrix4x4_value(3);
    }
    return 0;
}

int animation_get_state(lua_State* L) {
    UnitArguments a(L, "Unit.animation_get_state");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    i32 states[max_state_values];
    u32 count = machine.get_state(states, max_state_values);
    for (u32 i = 0; i < count; ++i) {
        // -1 goes out as nil and animation_set_state turns nil back into -1, so a script can pass
        // these results straight back to restore the state.
        if (states[i] == -1)
            lua_pushnil(L);
        else
            lua_pushinteger(L, states[i]);
    }
    return i32(count);
}

// At most 32 values are read; the rest are ignored.
int animation_set_state(lua_State* L) {
    UnitArguments a(L, "Unit.animation_set_state");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    i32 states[max_state_values];
    u32 count = 0;
    // A nil in the middle still takes its place, so later values stay with their own layer. With
    // 40 values after the unit, arguments 2 to 33 are stored and the loop stops.
    for (i32 index = 2; index <= lua_gettop(L) && count < max_state_values; ++index)
        states[count++] = lua_isnil(L, index) ? -1 : a.integer(index);
    machine.set_state(states, count);
    return 0;
}

int animation_layer_info(lua_State* L) {
    UnitArguments a(L, "Unit.animation_layer_info");
    AnimationStateMachine& machine = machine_of(a, a.unit());
    i32 states[max_state_values];
    // get_state is called for its count, which bounds the layer index; the states it writes are
    // not used.
    u32 layer = a.index_below(2, machine.get_state(states, max_state_values), "a layer");
    f32 info[2];
    machine.layer_info(layer, info);
    // The pair goes out in reverse, info[1] first; scripts depend on this order of results.
    lua_pushnumber(L, info[1]);
    lua_pushnumber(L, info[0]);
    return 2;
}

// Visibility.

int has_visibility_group(lua_State* L) {
    UnitArguments a(L, "Unit.has_visibility_group");
    Unit& unit = a.unit();
    return a.push_boolean(unit.has_visibility_group(a.name32(2)));
}

int set_visibility(lua_State* L) {
    UnitArguments a(L, "Unit.set_visibility");
    Unit& unit = a.unit();
    // An absent third argument reads as false.
    unit.set_visibility(a.name32(2), lua_toboolean(L, 3));
    return 0;
}

namespace {

// Takes the mesh from argument 2 and refuses one the unit lacks, so the result can index mesh_list
// directly.
u32 mesh_argument(const UnitArguments& a, const Unit& unit) {
    return a.component(2, unit, unit.mesh_list().size(), &Unit::find_mesh, "a mesh");
}

// The visibility contexts a name stands for; a name the engine does not know stands for none.
u8 visibility_context_mask(const char* name) {
    if (!std::strcmp(name, "default"))
        return 0x01;
    if (!std::strcmp(name, "shadow_caster"))
        return 0x02;
    if (!std::strcmp(name, "occluder"))
        return 0x10;
    // Zero is not an error: a misspelt context selects nothing.
    return 0;
}

} // namespace

int mesh_visibility(lua_State* L) {
    UnitArguments a(L, "Unit.mesh_visibility");
    Unit& unit = a.unit();
    const MeshObject* mesh = unit.mesh_list()[mesh_argument(a, unit)];
    // An empty list entry counts as not visible. Both low bits must be set: flags of 1 with
    // visibility_flags of 2 gives false.
    return a.push_boolean(mesh && (mesh->flags & 1) && (mesh->visibility_flags & 1));
}

int set_mesh_visibility(lua_State* L) {
    UnitArguments a(L, "Unit.set_mesh_visibility");
    Unit& unit = a.unit();
    u32 mesh = mesh_argument(a, unit);
    size_t length = 0;
    // Without a context name all eight bits are selected. A name narrows that to one context, and
    // an argument that is not a string is refused.
    u8 mask = a.has(4) ? visibility_context_mask(a.string(4, length)) : 0xFF;
    unit.set_mesh_visibility(i32(mesh), lua_toboolean(L, 3), mask);
    return 0;
}

int set_unit_visibility(lua_State* L) {
    UnitArguments a(L, "Unit.set_unit_visibility");
    a.unit().set_unit_visibility(lua_toboolean(L, 2));
    return 0;
}

// Boxes.

namespace {

// The unit's bounding box as a pose at its centre and half extents; an empty unit gives its
// root's world pose and no extent.
int push_box(const UnitArguments& a, Unit& unit, bool local) {
    UnitBox box;
    unit.box(box);
    // A unit without nodes has no root to stand in for its box.
    bool rooted = unit.graph().node_count > 0;
    // Stands for the result until a valid box replaces it; worlds[0] may be read only when the
    // unit has a node.
    Matrix4x4 pose = rooted ? unit.graph().worlds[0] : Matrix4x4::identity();
    Vector3 half{0.0f, 0.0f, 0.0f};
    // A minimum above its maximum on one axis is enough to count as empty. Equal values are valid,
    // so a flat mesh gives a half extent of 0 on that axis.
    if (box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z) {
        pose = box.frame;
        // For min (0, 0, 0) and max (2, 4, 6) the centre and the half extents are both (1, 2, 3).
        // The centre is in the box's frame, so it is transformed by that frame before it becomes
        // the pose's position.
        Vector3 center = math::scale(math::add(box.min, box.max), 0.5f);
        math::set_row(pose, 3, math::transform_point(box.frame, center));
        half = math::scale(math::subtract(box.max, box.min), 0.5f);
    }
    if (local && rooted) {
        // Moves the box by the difference between the root's local and world positions; the
        // rotation rows stay as they were. With the root at world (10, 0, 0) and local (1, 0, 0)
        // the shift is (-9, 0, 0), and a centre at (12, 0, 0) ends at (3, 0, 0).
        Vector3 shift =
            math::subtract(unit.graph().locals[0].position, math::row(unit.graph().worlds[0], 3));
        math::set_row(pose, 3, math::add(math::row(pose, 3), shift));
    }
    a.push(pose);
    // The pose is the first result and the half extents the second, and the return value counts
    // both.
    return 1 + a.push(half);
}

} // namespace

int box(lua_State* L) {
    UnitArguments a(L, "Unit.box");
    return push_box(a, a.unit(), false);
}

int local_box(lua_State* L) {
    UnitArguments a(L, "Unit.local_box");
    return push_box(a, a.unit(), true);
}

// Flow.

int flow_event(lua_State* L) {
    UnitArguments a(L, "Unit.flow_event");
    Unit& unit = a.unit();
    u32 event = a.name32(2);
    // Built after the arguments are read, so a refused name raises its error before the call
    // begins. The event has to fire between this line and finish.
    WorldScriptCall call(L, *unit.owning_world());
    unit.trigger_flow_event(event);
    call.finish(world_script_host(L));
    return 0;
}

int flow_variable(lua_State* L) {
    UnitArguments a(L, "Unit.flow_variable");
    Unit& unit = a.unit();
    u32 type = 0;
    void* value = unit.find_flow_variable(a.name32(2), type);
    // An unknown variable gives no results instead of an error; set_flow_variable likewise ignores
    // one.
    if (!value)
        return 0;
    LuaStack stack(L);
    stack.push_typed_value(i32(type), value);
    return 1;
}

// A string longer than the variable's room is stored cut, still ending with its NUL.
int set_flow_variable(lua_State* L) {
    UnitArguments a(L, "Unit.set_flow_variable");
    Unit& unit = a.unit();
    u32 type = 0;
    void* value = unit.find_flow_variable(a.name32(2), type);
    if (!value)
        return 0;
    if (type == script_value_string) {
        size_t length = 0;
        a.string(3, length); // refuses anything but a string
    }
    // The context must be filled before the store, because the variable is passed as its byte
    // offset in instance_data: a value 24 bytes past the start is passed as 24.
    FlowInstance context;
    unit.make_flow_context(context);
    store_flow_value_from_lua(context, L, 3, type,
                              u32(static_cast<u8*>(value) - context.instance_data));
    return 0;
}

// Decals and surface queries: without decals in the world each does nothing.

int project_decal(lua_State* L) {
    UnitArguments a(L, "Unit.project_decal");
    Unit& unit = a.unit();
    Matrix4x4 pose = a.matrix4x4_value(2);
    Vector3 extents = a.vector3_value(3);
    u32 material = a.name32(4);
    PodArray<u32> pairs(default_allocator());
    if (a.has(5)) {
        if (!lua_istable(L, 5))
            a.refuse(5, "a table of string options");
        // nil starts the traversal. Each round leaves the key at -2 and the value at -1, and
        // popping just the value leaves the key that lua_next needs to go on.
        lua_pushnil(L);
        while (lua_next(L, 5)) {
            // Testing for real strings first matters for the key: lua_tostring would convert a
            // numeric key in place and confuse lua_next.
            if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
                a.refuse(5, "a table of string keys and string values");
            // Two ids are added per entry, the key's and then the value's, so half of pairs.size()
            // is the entry count passed below.
            pairs.push_back(IdHash32(lua_tostring(L, -2)).id);
            pairs.push_back(IdHash32(lua_tostring(L, -1)).id);
            lua_pop(L, 1);
        }
    }
    WorldDecals* decals = unit.owning_world()->services().decals;
    // Each pair turns a property value (the key's name) into a decal type (the value's).
    static_assert(sizeof(DecalTypePair) == 8);
    PodArray<const MeshObject*> meshes(default_allocator());
    // The row is -1 when the world has no decals or gather_meshes fails. The last argument tells
    // an empty options table from none at all. Scripts pass the row to set_decal_custom_params and
    // remove_decal.
    i32 row =
        decals && gather_meshes(unit, meshes)
            ? decals->project_decal(unit_owner(unit), meshes.data(), meshes.size(), pose, extents,
                                    material, reinterpret_cast<const DecalTypePair*>(pairs.data()),
                                    pairs.size() / 2, a.has(5))
            : -1;
    lua_pushinteger(L, row);
    return 1;
}

int set_decal_custom_params(lua_State* L) {
    UnitArguments a(L, "Unit.set_decal_custom_params");
    Unit& unit = a.unit();
    i32 row = a.integer(2);
    Quaternion values{0.0f, 0.0f, 0.0f, 0.0f};
    u32 count = 3;
    const void* pointer = lua_type(L, 3) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 3) : nullptr;
    // A quaternion temporary supplies four values. Anything else has to read as a vector and
    // supplies three, with the count telling the decals how many to use.
    if (pointer && temporary_kind(a.environment, pointer) == TempKind::quaternion) {
        values = a.quaternion_value(3);
        count = 4;
    } else {
        Vector3 v = a.vector3_value(3);
        values = {v.x, v.y, v.z, 0.0f};
    }
    // The address of x is used as an array of up to four floats, which relies on x, y, z and w
    // lying next to each other.
    if (WorldDecals* decals = unit.owning_world()->services().decals)
        decals->set_custom_params(row, &values.x, count);
    return 0;
}

int remove_decal(lua_State* L) {
    UnitArguments a(L, "Unit.remove_decal");
    Unit& unit = a.unit();
    i32 row = a.integer(2);
    if (WorldDecals* decals = unit.owning_world()->services().decals)
        decals->remove_decal(row);
    return 0;
}

// Material values are ids modulo 0x7fffffff, comparable with Unit.material_id. On a terrain unit
// the segment is cast at its first actor and the terrain answers at the hit (at the far end when
// the cast misses); on other units the meshes answer, and a miss gives the empty table alone.
int query_material(lua_State* L) {
    UnitArguments a(L, "Unit.query_material");
    Unit& unit = a.unit();
    Vector3 from = a.vector3_value(2);
    Vector3 to = a.vector3_value(3);
    if (!lua_istable(L, 4))
        a.refuse(4, "a table of channel names");
    // The length is taken once and the table is read from 1 to count, so values[i] answers the
    // name at Lua index i + 1.
    u32 count = u32(lua_objlen(L, 4));
    PodArray<u32> channels(default_allocator());
    PodArray<u32> values(default_allocator());
    channels.resize(count);
    values.resize(count);
    for (u32 i = 0; i < count; ++i) {
        lua_rawgeti(L, 4, i32(i + 1));
        if (lua_type(L, -1) != LUA_TSTRING)
            a.refuse(4, "a table of channel names");
        channels[i] = IdHash32(lua_tostring(L, -1)).id;
        // Zero is what a channel answers when nothing below writes it, as on a terrain unit with
        // no actor or with a segment of zero length.
        values[i] = 0;
        lua_pop(L, 1);
    }
    WorldDecals* decals = unit.owning_world()->services().decals;
    // Applies to terrain units too, although their branch does not use the decals.
    if (!decals)
        return 0;
    Vector3 position = from;
    Vector3 normal{0.0f, 0.0f, 0.0f};
    if (!unit.terrain_list().empty()) {
        Vector3 segment = math::subtract(to, from);
        f32 length = math::length(segment);
        const Actor* actor = unit.actor_list().empty() ? nullptr : unit.actor_list()[0];
        const Terrain* terrain = unit.terrain_list()[0];
        // If one of these fails, the results still go out in full: zeros for the channels, the
        // start point as position and a zero normal.
        if (length > 0.0f && actor && terrain) {
            // A segment shorter than 1e-4 is cast with a zero direction instead of being scaled by
            // a very large factor.
            Vector3 direction =
                length < 1e-4f ? Vector3{0.0f, 0.0f, 0.0f} : math::scale(segment, 1.0f / length);
            ActorMaterialHit hit = actor->raycast_material(from, direction, length);
            // The distance is turned into a fraction of the segment: a hit at 4 on a segment of
            // length 10 lies 0.4 of the way from start to end.
            position = math::add(from, math::scale(segment, hit.distance / length));
            normal = hit.normal;
            // The hit's material index is the sub-layer; a miss (-1) names none and answers 0.
            for (u32 i = 0; i < count; ++i)
                values[i] = terrain->query_material(channels[i], u32(hit.material));
        }
    } else if (!unit.query_material(*decals, from, to, channels.data(), count, values.data(),
                                    position, normal)) {
        // A miss answers with the empty table alone.
        lua_newtable(L);
        return 1;
    }
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        // The remainder fits a positive signed 32-bit number: id 2147483648 becomes 1. material_id
        // has to use the same divisor or the two could not be compared.
        lua_pushinteger(L, values[i] % 0x7FFFFFFF);
        lua_rawseti(L, -2, i32(i + 1));
    }
    // With no channel names the empty table is the sole result, as on a miss, even if something
    // was hit.
    if (count == 0)
        return 1;
    a.push(position);
    return 2 + a.push(normal);
}

int material_id(lua_State* L) {
    UnitArguments a(L, "Unit.material_id");
    // The name is argument 1, since this function takes no unit.
    lua_pushinteger(L, a.name32(1) % 0x7FFFFFFF);
    return 1;
}

int query_vertex_color(lua_State* L) {
    UnitArguments a(L, "Unit.query_vertex_color");
    Unit& unit = a.unit();
    Vector3 from = a.vector3_value(2);
    Vector3 to = a.vector3_value(3);
    WorldDecals* decals = unit.owning_world()->services().decals;
    Vector3 position;
    Vector3 normal;
    f32 color[4];
    // No decals and no hit both give no results, so the script sees nil; position, normal and
    // color are read only after success.
    if (!decals || !unit.query_vertex_color(*decals, from, to, position, normal, color))
        return 0;
    // The quaternion merely carries the four colour values to Lua and is not a rotation. The
    // results are colour, position and normal, in that order.
    a.push(Quaternion{color[0], color[1], color[2], color[3]});
    a.push(position);
    return 2 + a.push(normal);
}

// Properties: the names after the unit are the component kind, its name and the property path.

namespace {

// Reads the names from index 2 up to last; more than 12 would be cut into another path.
void property_path(const UnitArguments& a, i32 last, IdHash32 (&path)[max_property_names]) {
    // Names start at argument 2, so last - 1 is their number. With last = 13 there are 12 and they
    // fit; with 14 the error points at argument 14, the first one too many.
    if (last - 1 > i32(max_property_names))
        a.refuse(2 + i32(max_property_names), "the end of the path (at most 12 names)");
    for (i32 index = 2; index <= last; ++index)
        path[index - 2] = IdHash32(a.name32(index));
}

} // namespace

int set_property(lua_State* L) {
    UnitArguments a(L, "Unit.set_property");
    Unit& unit = a.unit();
    i32 last = lua_gettop(L);
    // The value is the last argument and the names lie between it and the unit. With five
    // arguments the value is at 5 and the path runs from 2 to 4.
    f32 value = a.number_value(last);
    IdHash32 path[max_property_names] = {};
    property_path(a, last - 1, path);
    unit.set_property(path, value);
    return 0;
}

int get_property(lua_State* L) {
    UnitArguments a(L, "Unit.get_property");
    Unit& unit = a.unit();
    IdHash32 path[max_property_names] = {};
    property_path(a, lua_gettop(L), path);
    f32 value = unit.get_property(path);
    // FLT_MAX is how the unit reports that the path has no value; the script then gets no result.
    if (value == FLT_MAX)
        return 0;
    lua_pushnumber(L, value);
    return 1;
}

} // namespace korvalin::unit_script
