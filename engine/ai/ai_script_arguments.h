// How the AI script tables (NavigationMesh, Broadphase, Flock, AI) read their arguments. Each
// reader that refuses raises a Lua error "<Table>.<function>: argument N must be ..." and does
// not return, so callers read every argument before they take memory they would have to give
// back.
//
// Used on the stack of one bound call; main thread only.
#pragma once

#include "foundation/math/vector3.h"

#include <lua.hpp>

namespace korvalin {

class NavigationMesh;

[[noreturn]] void refuse_argument(lua_State* L, const char* function, i32 index,
                                  const char* expected);

// A live navigation mesh's handle.
NavigationMesh& mesh_argument(lua_State* L, i32 index, const char* function);
// A Vector3 temporary or box.
Vector3 position_argument(lua_State* L, i32 index, const char* function);
// Whether the value is a Vector3 temporary (live or stale) or box.
bool is_position(lua_State* L, i32 index);
f32 real_argument(lua_State* L, i32 index, const char* function);
// A whole number from 0 to below limit.
u32 index_argument(lua_State* L, i32 index, u32 limit, const char* function, const char* expected);
// A polygon index of the mesh.
u32 polygon_argument(lua_State* L, i32 index, const NavigationMesh& mesh, const char* function);
// The UnitReference of a unit value, live or not; anything that is no unit is refused.
u32 unit_reference_argument(lua_State* L, i32 index, const char* function);
// The UnitReference a unit value holds; false for any other value.
bool unit_reference(lua_State* L, i32 index, u32& reference);

// A full userdata of size bytes whose metatable is the registered table; null when the registry
// holds no table of that name (nothing is pushed then).
void* push_table_userdata(lua_State* L, const char* table, size_t size);
// The block of a full userdata whose metatable is the registered table; null for any other
// value.
void* table_userdata(lua_State* L, i32 index, const char* table);

} // namespace korvalin
