#include "script/math/math_arguments.h"

#include "script/script_handle.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

const char* kind_name(TempKind kind) {
    switch (kind) {
    case TempKind::vector3:
        return "a Vector3";
    case TempKind::quaternion:
        return "a Quaternion";
    case TempKind::matrix4x4:
        return "a Matrix4x4";
    case TempKind::none:
        break;
    }
    return "a light userdata that is no math value";
}

// What a refused value is, for the message. Only the type, the address and the metatable are
// looked at: nothing is read through the pointer of a light userdata.
const char* describe(lua_State* L, LuaEnvironment& environment, i32 index) {
    switch (lua_type(L, index)) {
    case LUA_TLIGHTUSERDATA: {
        auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if (value == 0)
            return "a null light userdata";
        if (value & 1)
            return "a unit";
        if (const void* handle = lua_touserdata(L, index); is_script_handle(handle)) {
            bool live = false;
            const char* name = script_type_tag_name(script_handle_tag(handle, &live));
            return lua_pushfstring(L, "%s %s", live ? "a live" : "a destroyed",
                                   name ? name : "record"); // stays on the stack for the message
        }
        return kind_name(temporary_kind(environment, lua_touserdata(L, index)));
    }
    case LUA_TUSERDATA:
        if (lua_getmetatable(L, index)) {
            lua_pushstring(L, "_name");
            lua_rawget(L, -2);
            const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
            if (name)
                return lua_pushfstring(L, "a %s", name); // stays on the stack for the message
        }
        return "a userdata";
    default:
        return lua_typename(L, lua_type(L, index));
    }
}

} // namespace

i32 MathArguments::position(i32 index, i32 last) const {
    f64 value = lua_tonumber(L, index);
    if (!(value >= 1 && value < f64(last) + 1))
        luaL_error(
            L, "%s: argument %d must be from 1 to %d, got %s", function_, index - hidden_, last,
            lua_isnumber(L, index) ? lua_tostring(L, index) : lua_typename(L, lua_type(L, index)));
    return i32(value);
}

f32* MathArguments::temporary_floats(i32 index, TempKind wanted, const char* expected) const {
    void* pointer = lua_type(L, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, index) : nullptr;
    if (pointer) {
        TempKind kind = temporary_kind(environment, pointer);
        // Every record starts with the three floats a vector reads.
        if (kind == wanted || (kind != TempKind::none && wanted == TempKind::vector3))
            return reinterpret_cast<f32*>(static_cast<char*>(pointer) + sizeof(u32));
    }
    refuse(index, expected);
}

f32* MathArguments::vector3_floats(i32 index) const {
    return temporary_floats(index, TempKind::vector3, "a Vector3");
}

f32* MathArguments::quaternion_floats(i32 index) const {
    return temporary_floats(index, TempKind::quaternion, "a Quaternion");
}

f32* MathArguments::matrix4x4_floats(i32 index) const {
    return temporary_floats(index, TempKind::matrix4x4, "a Matrix4x4");
}

Vector3 MathArguments::vector3(i32 index) const {
    Vector3 value;
    std::memcpy(&value, vector3_floats(index), sizeof value);
    return value;
}

Quaternion MathArguments::quaternion(i32 index) const {
    Quaternion value;
    std::memcpy(&value, quaternion_floats(index), sizeof value);
    return value;
}

Matrix4x4 MathArguments::matrix4x4(i32 index) const {
    Matrix4x4 value;
    std::memcpy(&value, matrix4x4_floats(index), sizeof value);
    return value;
}

// A box block starts with the address of its table's name as the caller passes it (one array per
// kind in the engine's own memory), then the floats. Scripts write no bytes of a userdata, and
// every other userdata starts with something else (an object's pointer, a file's handle), so the
// mark tells a box from any userdata given the box's metatable, through debug.setmetatable or a
// registry entry pointed at another kind's metatable.
struct BoxMark {
    const char* table;
};
static_assert(sizeof(BoxMark) % alignof(f32) == 0);

f32* find_box_floats(lua_State* L, i32 index, const char* table, size_t size) {
    void* block = lua_type(L, index) == LUA_TUSERDATA ? lua_touserdata(L, index) : nullptr;
    BoxMark mark{nullptr};
    if (block && lua_objlen(L, index) == sizeof mark + size)
        std::memcpy(&mark, block, sizeof mark);
    if (mark.table != table || !lua_getmetatable(L, index))
        return nullptr;
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool is_box = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return is_box ? reinterpret_cast<f32*>(static_cast<char*>(block) + sizeof mark) : nullptr;
}

f32* push_new_box(lua_State* L, const char* table, size_t size) {
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return nullptr;
    }
    char* block = static_cast<char*>(lua_newuserdata(L, sizeof(BoxMark) + size));
    BoxMark mark{table};
    std::memcpy(block, &mark, sizeof mark);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return reinterpret_cast<f32*>(block + sizeof mark);
}

f32* MathArguments::box_floats(i32 index, const char* table, size_t size) const {
    if (f32* floats = find_box_floats(L, index, table, size))
        return floats;
    refuse(index, lua_pushfstring(L, "a %s", table));
}

f32* MathArguments::push_box(const char* table, size_t size) const {
    if (f32* floats = push_new_box(L, table, size))
        return floats;
    luaL_error(L, "%s: the registry no longer holds the table %s", function_, table);
    return nullptr;
}

int MathArguments::push(const Vector3& value) const {
    lua_push_vector3(environment, L, value);
    return 1;
}

int MathArguments::push(const Quaternion& value) const {
    lua_push_quaternion(environment, L, value);
    return 1;
}

int MathArguments::push(const Matrix4x4& value) const {
    lua_push_matrix4x4(environment, L, value);
    return 1;
}

int MathArguments::push(f32 value) const {
    lua_pushnumber(L, value);
    return 1;
}

int MathArguments::push_boolean(bool value) const {
    lua_pushboolean(L, value);
    return 1;
}

void MathArguments::refuse(i32 index, const char* expected) const {
    luaL_error(L, "%s: argument %d must be %s, got %s", function_, index - hidden_, expected,
               describe(L, environment, index));
    __builtin_unreachable(); // luaL_error raises the error; it never comes back
}

} // namespace korvalin
