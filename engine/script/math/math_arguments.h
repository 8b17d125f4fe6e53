// MathArguments: how the math script functions read their arguments and push their results.
//
// A vector, quaternion or matrix argument is read only from a script temporary: a light userdata
// that temporary_kind recognises by address, live or stale (a stale one reads +infinity as its
// first component). Where a vector is asked for, any temporary serves and its first three floats
// are read, so scripts may take x, y and z of quaternions and matrices; a quaternion or a matrix
// argument must be a temporary of that kind. A box argument must be a box this code made for
// that table (a mark in the block says so) whose metatable is still that table. Anything else there
// (nil, a number, a unit reference, another engine object, a box where a temporary belongs) raises
// a Lua error that names the function, the argument and what it got. Numbers are read unchecked as
// Lua numbers (nil reads as 0).
//
// Lives on the stack of one call of a bound function; main thread only. The refusing functions do
// not return: they raise the Lua error, which leaves the bound function at once.
#pragma once

#include "script/lua_environment.h"

#include <cstddef>

namespace korvalin {

class MathArguments {
public:
    // hidden: the leading values the script did not write itself (1 for the table a __call
    // constructor receives), left out when messages count arguments.
    MathArguments(lua_State* state, const char* function, i32 hidden = 0)
        : L(state), environment(*LuaEnvironment::from_state(state)), function_(function),
          hidden_(hidden) {}

    i32 count() const { return lua_gettop(L); }
    f32 number(i32 index) const { return f32(lua_tonumber(L, index)); }
    // An integer from 1 to last (a fraction is cut off), else a Lua error.
    i32 position(i32 index, i32 last) const;

    // The floats after the tag of a temporary, to read or to change in place.
    f32* vector3_floats(i32 index) const;
    f32* quaternion_floats(i32 index) const;
    f32* matrix4x4_floats(i32 index) const;
    Vector3 vector3(i32 index) const;
    Quaternion quaternion(i32 index) const;
    Matrix4x4 matrix4x4(i32 index) const;
    // The floats of a box that push_box made with the same table (the same pointer, not only the
    // same text) and size, while its metatable is the registered table named table.
    f32* box_floats(i32 index, const char* table, size_t size) const;
    // Pushes a new box of size bytes of floats whose metatable is the registered table named
    // table and returns its floats. A Lua error when a script has put something else under that
    // name in the registry.
    f32* push_box(const char* table, size_t size) const;

    // Each pushes one result and returns 1, so that a bound function can end with
    // `return arguments.push(result);`.
    int push(const Vector3& value) const;
    int push(const Quaternion& value) const;
    int push(const Matrix4x4& value) const;
    int push(f32 value) const;
    int push_boolean(bool value) const;

    // "<function>: argument <index> must be <expected>, got <what it is>"; does not return.
    [[noreturn]] void refuse(i32 index, const char* expected) const;

    lua_State* const L;
    LuaEnvironment& environment;

private:
    f32* temporary_floats(i32 index, TempKind wanted, const char* expected) const;

    const char* function_;
    i32 hidden_;
};

// One entry of a table's registration list.
struct MathFunction {
    const char* name;
    lua_CFunction function;
};

// Registers the functions into the script table in list order, without upvalues.
template <size_t N>
void register_math_functions(LuaEnvironment& environment, const char* table,
                             const MathFunction (&functions)[N]) {
    for (const MathFunction& entry : functions)
        environment.register_function_plain(table, entry.name, entry.function);
}

} // namespace korvalin
