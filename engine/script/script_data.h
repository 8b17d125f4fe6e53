// The script face of a ScriptDataStore: the functions behind every set_data, get_data and has_data
// of units, worlds, levels and other objects. A key path of strings (their IdHash32) and numbers
// (their integer) leads through nested levels to one value. The root chain's head slot is the
// store's first word, made by the first value stored.
//
// Main thread only, like the state. Values of kind lua_reference (tables, functions, full
// userdata) are held through registry references of the main state; the store's owner gives them
// back with script_data_release before it is destroyed. Nothing is reported: a path that does not
// resolve reads as nil and false, and values that cannot be stored (threads, cdata) are not.
#pragma once

#include "foundation/script_data_store.h"
#include "script/lua_stack.h"

namespace korvalin {

// Record kinds of script data and their payloads.
namespace script_data_kind {
inline constexpr i32 nested = ScriptDataStore::nested_kind; // the head slot of a nested chain
inline constexpr i32 boolean = 1;                           // u32 0 or 1
inline constexpr i32 number = 2;                            // float
inline constexpr i32 string = 3;                            // the bytes with the NUL
inline constexpr i32 vector3 = 100;                         // 3 floats
inline constexpr i32 quaternion = 101;                      // 4 floats
inline constexpr i32 matrix4x4 = 102;                       // 16 floats
inline constexpr i32 unit = 103;                            // u32 UnitReference
inline constexpr i32 light_userdata = 104;                  // the pointer
inline constexpr i32 lua_reference = 105; // {lua_State*; i32 registry reference}, 16 bytes
} // namespace script_data_kind

// The window's values are key 1 ... key n, value: stores the value under the key path, creating
// nested levels. Nil removes the key. Replacing or removing a nested level lets go of everything
// below it.
void script_data_set_from_lua(ScriptDataStore& store, LuaStack& args);
// The window's values are key 1 ... key n: pushes the stored value (a vector, quaternion or
// matrix as a new temporary), or nil, also for a path that ends at a nested level. Returns 1.
i32 script_data_push_to_lua(ScriptDataStore& store, LuaStack& args);
// Pushes whether anything, a nested level included, is stored under the key path. Returns 1.
i32 script_data_has(ScriptDataStore& store, LuaStack& args);
// Gives back every registry reference the store holds; those values then read as nil. Safe to
// repeat, and after the state has closed (its references went with it).
void script_data_release(ScriptDataStore& store);

} // namespace korvalin
