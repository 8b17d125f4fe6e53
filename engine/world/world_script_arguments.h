// How the World table's functions read their arguments and push their results, shared by the
// files that bind them (world_script.h says what is accepted). Every reader that refuses raises a
// Lua error naming "World.<function>" and the argument, and does not return.
//
// Used on the stack of one call of a bound function whose upvalue 1 is the WorldScriptHost;
// main thread only.
#pragma once

#include "foundation/math/matrix.h"
#include "script/lua_environment.h"
#include "world/world_script.h"

namespace korvalin {

class Unit;

const WorldScriptHost& world_script_host(lua_State* L);
// The live world at argument 1.
World& world_argument(lua_State* L, const char* function);
// A live unit of world.
Unit& unit_argument(lua_State* L, i32 index, World& world, const char* function);
// The IdHash64 or IdHash32 of a string.
u64 name_argument(lua_State* L, i32 index, const char* function);
u32 name32_argument(lua_State* L, i32 index, const char* function);
// A node index of unit's scene graph.
u32 node_argument(lua_State* L, i32 index, const Unit& unit, const char* function);
f32 number_argument(lua_State* L, i32 index, const char* function);
// An integer that fits 32 bits, signed or not (effect and sound ids, variable indices).
u32 id_argument(lua_State* L, i32 index, const char* function);
// The floats after the tag of a temporary of that kind at index; null for anything else.
const f32* temporary_argument(lua_State* L, i32 index, TempKind kind);
// A temporary of that kind that must be there.
Vector3 vector3_argument(lua_State* L, i32 index, const char* function);
Matrix4x4 matrix_argument(lua_State* L, i32 index, const char* function);
// The rotation matrix of a quaternion's floats; a quaternion of (nearly) no length is none.
void set_rotation(Matrix4x4& pose, const f32* quaternion);
// A pose from a position, an optional rotation and an optional scale, each a temporary from
// index on (nil skips an optional one); returns the index after what was read.
i32 placement_argument(lua_State* L, i32 index, Matrix4x4& pose, const char* function);

void push_unit(lua_State* L, const Unit* unit);
// The userdata of a world's member of that kind; one holding none when the world has none.
void push_member(lua_State* L, const char* kind, void* member);

// The particle, gui, video and sound functions, in the table's registration order.
int world_create_particles(lua_State* L);
int world_destroy_particles(lua_State* L);
int world_destroy_all_particles(lua_State* L);
int world_stop_spawning_particles(lua_State* L);
int world_stop_spawning_all_particles(lua_State* L);
int world_are_particles_playing(lua_State* L);
int world_move_particles(lua_State* L);
int world_link_particles(lua_State* L);
int world_find_particles_variable(lua_State* L);
int world_set_particles_variable(lua_State* L);
int world_create_screen_gui(lua_State* L);
int world_create_world_gui(lua_State* L);
int world_destroy_gui(lua_State* L);
int world_create_video_player(lua_State* L);
int world_destroy_video_player(lua_State* L);
int world_play_sound(lua_State* L);
int world_stop_sound(lua_State* L);
int world_set_listener(lua_State* L);
int world_set_sound_position(lua_State* L);
int world_set_sound_range(lua_State* L);
int world_set_sound_volume(lua_State* L);
int world_set_mixer_volume(lua_State* L);
int world_set_sound_environment(lua_State* L);
int world_link_sound(lua_State* L);

} // namespace korvalin
