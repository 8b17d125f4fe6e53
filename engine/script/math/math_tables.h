// The math script tables: Vector3 and Vector3Box, Quaternion and QuaternionBox, Matrix4x4 and
// Matrix4x4Box, Math, and LightUserData, the metatable of every light userdata that gives the
// math temporaries their operators (+ - * / and unary minus) and their x, y and z fields.
//
// Functions return their vectors, quaternions and matrices as script temporaries, so the
// temporary path allocates nothing in Lua; values kept across frames go into the boxes, full
// userdata that Lua's collector frees. Math.random and Quaternion.look draw from the engine-wide
// random generator (global_random); Math.next_random steps a seed the script keeps and leaves that
// generator alone. Every argument is checked as MathArguments says: a wrong one raises a Lua
// error naming the function, never a crash.
//
// Registration runs once per environment on the main thread, first of all engine tables;
// register_math_tables calls the four registrars in the order below. Nothing fails.
#pragma once

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;

void register_math_tables(LuaEnvironment& environment);

// Vector3, Vector3Box, then LightUserData, which it installs as the light-userdata metatable.
void register_vector3_tables(LuaEnvironment& environment);
void register_quaternion_tables(LuaEnvironment& environment);
void register_matrix4x4_tables(LuaEnvironment& environment);
void register_math_table(LuaEnvironment& environment);

// Functions that two tables share: Quaternion.from_matrix4x4 is Matrix4x4.rotation and
// Quaternion.matrix4x4 is Matrix4x4.from_quaternion.
int matrix4x4_rotation(lua_State* L);
int matrix4x4_from_quaternion(lua_State* L);

} // namespace korvalin
