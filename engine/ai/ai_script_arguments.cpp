/*
 * Reads and checks the arguments of script functions, and makes and recognises the userdata behind
 * script objects. The readers named for an argument return a usable value or leave through
 * refuse_argument, while the plain tests return false or null so that the caller can decide.
 * Userdata is tied to its type by a metatable kept in the Lua registry under the table's name.
 */
#include "ai/ai_script_arguments.h"

#include "ai/navigation_mesh.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "script/unit_reference.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvalin {

void refuse_argument(lua_State* L, const char* function, i32 index, const char* expected) {
    luaL_error(L, "%s: argument %d must be %s.", function, index, expected);
    // luaL_error never returns, so callers may use the checked value straight after a refusal
    // without a branch of their own.
    __builtin_unreachable();
}

NavigationMesh& mesh_argument(lua_State* L, i32 index, const char* function) {
    auto* mesh =
        static_cast<NavigationMesh*>(script_handle_record(L, index, NavigationMesh::script_tag));
    if (!mesh)
        refuse_argument(L, function, index, "a navigation mesh");
    return *mesh;
}

Vector3 position_argument(lua_State* L, i32 index, const char* function) {
    if (const f32* box = find_box_floats(L, index, vector3_box_table, sizeof(Vector3)))
        return {box[0], box[1], box[2]};
    return MathArguments(L, function).vector3(index);
}

bool is_position(lua_State* L, i32 index) {
    return find_temporary_floats(L, index, TempKind::vector3) ||
           find_box_floats(L, index, vector3_box_table, sizeof(Vector3));
}

f32 real_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        refuse_argument(L, function, index, "a number");
    return f32(lua_tonumber(L, index));
}

u32 index_argument(lua_State* L, i32 index, u32 limit, const char* function, const char* expected) {
    // Anything but a number becomes -1, so the range check below refuses it too.
    lua_Number value = lua_type(L, index) == LUA_TNUMBER ? lua_tonumber(L, index) : -1;
    // Indices arrive as integers; a fraction is cut off as the integer conversion does.
    value = std::trunc(value);
    // Written as a negation so that NaN, which fails every comparison, is refused. With limit 4,
    // 3.9 gives 3 and 4 is refused; a limit of 0 refuses everything.
    if (!(value >= 0 && value < lua_Number(limit)))
        refuse_argument(L, function, index, expected);
    return u32(value);
}

u32 polygon_argument(lua_State* L, i32 index, const NavigationMesh& mesh, const char* function) {
    return index_argument(L, index, mesh.polygon_count(), function, "a polygon index of the mesh");
}

bool unit_reference(lua_State* L, i32 index, u32& reference) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return false;
    uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    // A reference travels as a light userdata with the low bit set and the value above it: 0x15
    // yields 0xA. Even values and those beyond 32 bits are not references.
    if (!(value & 1) || value > 0xFFFFFFFFu)
        return false;
    reference = u32(value >> 1);
    return true;
}

void* push_table_userdata(lua_State* L, const char* table, size_t size) {
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return nullptr;
    }
    void* block = lua_newuserdata(L, size);
    // Puts the metatable back on top, where lua_setmetatable takes it, leaving the userdata as the
    // only value pushed. Its bytes are still uninitialised.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return block;
}

void register_constructor(LuaEnvironment& environment, const char* table, lua_CFunction create,
                          const void* context, size_t size) {
    lua_State* L = environment.state();
    environment.get_or_create_table(table);
    // An existing metatable is kept, so its other entries survive.
    if (!lua_getmetatable(L, -1)) {
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setmetatable(L, -3);
    }
    lua_pushstring(L, "__call");
    // The closure's first upvalue holds a byte copy of the context, so the caller's may be a
    // local, but no destructor runs on the copy.
    std::memcpy(lua_newuserdata(L, size), context, size);
    lua_pushcclosure(L, create, 1);
    lua_rawset(L, -3);
    lua_pop(L, 2);
}

void* table_userdata(lua_State* L, i32 index, const char* table) {
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    // An unregistered name reads as nil, which equals no metatable.
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ours ? lua_touserdata(L, index) : nullptr;
}

u32 unit_reference_argument(lua_State* L, i32 index, const char* function) {
    u32 reference = 0;
    if (!unit_reference(L, index, reference))
        refuse_argument(L, function, index, "a unit");
    return reference;
}

u32 live_unit_argument(lua_State* L, i32 index, const char* function) {
    u32 unit = unit_reference_argument(L, index, function);
    if (!UnitReference::live(unit))
        refuse_argument(L, function, index, "a live unit");
    return unit;
}

} // namespace korvalin
