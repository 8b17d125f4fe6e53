// How the Unit script functions read their arguments: the checked readers both halves of the
// table share, and the second half's functions, which the registration list interleaves with the
// first's.
//
// Lives on the stack of one call of a bound function; main thread only. Every refusing reader
// raises "Unit.<function>: argument N must be ..., got ..." and does not return.
#pragma once

#include "script/math/math_arguments.h"

namespace korvalin {

class Unit;

class UnitArguments : public MathArguments {
public:
    // function is the full name, "Unit.local_position".
    UnitArguments(lua_State* state, const char* function) : MathArguments(state, function) {}

    // The live unit the reference at index names.
    Unit& unit(i32 index = 1) const;
    // A node index of the unit's graph.
    u32 node(i32 index, const Unit& unit) const;
    // An integer index below count; what names the kind in the message ("a joint").
    u32 index_below(i32 index, u32 count, const char* what) const;
    // A component index: a number below count, or a string that find (the kind's find operation
    // on the IdHash32 of the name) finds.
    u32 component(i32 index, const Unit& unit, u32 count, i32 (Unit::*find)(u32) const,
                  const char* what) const;
    const char* string(i32 index, size_t& length) const;
    u32 name32(i32 index) const;
    u64 name64(i32 index) const;
    // An integer (a fraction is cut off).
    i32 integer(i32 index) const;
    f32 number_value(i32 index) const;
    bool has(i32 index) const { return !lua_isnoneornil(L, index); }

    // From a temporary or a box of the kind (a vector also from any temporary's first floats).
    Vector3 vector3_value(i32 index) const;
    Quaternion quaternion_value(i32 index) const;
    Matrix4x4 matrix4x4_value(i32 index) const;
};

// The unit a Lua value names; null for anything but the light userdata of a live unit's
// reference.
Unit* unit_from_lua(lua_State* L, i32 index);
void push_unit_reference(lua_State* L, const Unit* unit);
// Light userdata of an engine object; nothing pushed, 0 returned, for null.
int push_object_or_nothing(lua_State* L, void* object);

// Keeps the unit in the update lists for frames more frames.
void keep_unit_awake(Unit& unit, u32 frames);

// The second half of the table: animation, visibility, flow, decals and queries.
namespace unit_script {
int play_simple_animation(lua_State* L);
int stop_simple_animation(lua_State* L);
int crossfade_animation(lua_State* L);
int crossfade_animation_set_time(lua_State* L);
int crossfade_animation_set_speed(lua_State* L);
int is_crossfading_animation(lua_State* L);
int has_animation_state_machine(lua_State* L);
int has_animation_event(lua_State* L);
int animation_event(lua_State* L);
int animation_find_variable(lua_State* L);
int animation_get_variable(lua_State* L);
int animation_set_variable(lua_State* L);
int animation_find_constraint_target(lua_State* L);
int animation_get_constraint_target(lua_State* L);
int animation_set_constraint_target(lua_State* L);
int animation_root_mode(lua_State* L);
int set_animation_root_mode(lua_State* L);
int animation_wanted_root_pose(lua_State* L);
int animation_wanted_root_translation(lua_State* L);
int disable_animation_state_machine(lua_State* L);
int enable_animation_state_machine(lua_State* L);
int set_animation_state_machine(lua_State* L);
int animation_get_state(lua_State* L);
int animation_set_state(lua_State* L);
int set_animation_merge_options(lua_State* L);
int set_bones_lod(lua_State* L);
int animation_layer_info(lua_State* L);
int has_visibility_group(lua_State* L);
int set_visibility(lua_State* L);
int mesh_visibility(lua_State* L);
int set_mesh_visibility(lua_State* L);
int set_unit_visibility(lua_State* L);
int box(lua_State* L);
int local_box(lua_State* L);
int flow_event(lua_State* L);
int flow_variable(lua_State* L);
int set_flow_variable(lua_State* L);
int project_decal(lua_State* L);
int set_decal_custom_params(lua_State* L);
int remove_decal(lua_State* L);
int query_material(lua_State* L);
int material_id(lua_State* L);
int query_vertex_color(lua_State* L);
int set_property(lua_State* L);
int get_property(lua_State* L);
} // namespace unit_script

} // namespace korvalin
