// LuaStack: a window on the Lua stack through which bound functions read their arguments and
// push results, and in which the load and call operations return their results; with the typed
// values (ScriptValueType) that engine records exchange with Lua.
//
// A window is a plain value that owns nothing; it is valid while the stack below its top is left
// as it was. Main thread only, like the state. Nothing here reports errors: values of unexpected
// types read as what the Lua API gives for them (0, null, false, an empty text).
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

// Type codes of values that engine records (flow variables, callback arguments) exchange with
// Lua, and the layout of each in its slot.
enum ScriptValueType : i32 {
    script_value_nil = 0,
    script_value_unit = 1,        // u32 UnitReference
    script_value_object = 2,      // pointer, null reads as nil
    script_value_object_alt = 3,  // the same
    script_value_vector3 = 4,     // 3 floats
    script_value_number = 5,      // float
    script_value_boolean = 6,     // i32, non-zero = true
    script_value_string = 7,      // the NUL-terminated bytes in the slot itself
    script_value_id = 8,          // u64 IdHash64
    script_value_quaternion = 9,  // 4 floats
    script_value_integer = 10,    // i32
    script_value_raw_pointer = 11 // pointer, null included
};

struct LuaStack {
    lua_State* L = nullptr;
    // The stack index just below the window's first value.
    i32 base = 0;
    // The operation that made the window failed; its message is the top value.
    bool error = false;

    // No state: stands for "no arguments" where a window is expected.
    LuaStack() = default;
    // An empty window at the current top.
    explicit LuaStack(lua_State* state) : L(state), base(lua_gettop(state)) {}
    LuaStack(lua_State* state, i32 window_base, bool failed = false)
        : L(state), base(window_base), error(failed) {}

    // i >= 0 is base + i; a negative index counts from the top as in Lua.
    i32 index(i32 i) const { return i >= 0 ? base + i : i; }
    // Number of values in the window.
    i32 count() const { return lua_gettop(L) - base; }

    // Pushes a new empty table; returns its index relative to the window.
    i32 push_table();
    void push_typed_value(i32 type, const void* slot);
    // Reads the value at index into slot by type; types 0 and 11 read nothing. A string is
    // copied with its NUL and no bound: the owner sizes the slot.
    void get_typed_value(i32 index, i32 type, void* slot);
    // A new table holding value i of its type under names[i].
    void push_typed_table(u32 count, const i32 types[], const void* const slots[],
                          const char* const names[]);
    // When the top value is a table, stores each field whose name's IdHash32 is key_ids[i] into
    // slots[i] by types[i]. Other keys, and fields whose key has no text form, are skipped.
    void read_typed_table(u32 count, const i32 types[], void* const slots[], const u32 key_ids[]);
    // Steps through the table at the absolute index as lua_next does (push nil to start), passing
    // over fields whose key has no text form (neither string nor number): true with the key and
    // the value pushed and id the IdHash32 of the key's text; the caller pops the value.
    bool next_field_id(i32 table, u32& id);

    // Calls the function at base + 1 with the values above it through the environment's
    // protected call; true when it succeeded. Results (or the error text) replace them.
    bool call(bool quiet, i32 nresults);
    // Pushes table.function, or the global function when table is null or empty. The window
    // holds the function, or is empty (stack as it was, a log line under "Lua") when missing.
    LuaStack push_function_by_path(const char* table, const char* function);
};

// True for a live Vector3 temporary; a stale one is not a vector.
bool lua_is_vector3(const LuaStack& stack, i32 index);

} // namespace korvalin
