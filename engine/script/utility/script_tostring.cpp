// The engine's global tostring, which names engine values by their kind.
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_support.h"
#include "script/script_type_tag.h"
#include "script/unit_reference.h"
#include "script/utility/utility_tables.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

// While this is null, append_handle prints a live actor by its record's address instead of its
// name.
ActorNameReader actor_name_reader = nullptr;

// __tostring calls in progress. Only the outermost runs under the environment's error handler:
// the handler writes every local through tostring, and a failing metamethod met again there
// would otherwise start a new handled call for each local of each frame, without end.
i32 metamethod_depth = 0;

// Nine significant digits are enough to read an f32 back exactly.
void append_floats(StringBuilder& text, const f32* floats, i32 count) {
    for (i32 i = 0; i < count; ++i)
        text.printf(i ? ", %.9g" : "%.9g", floats[i]);
}

void append_matrix(StringBuilder& text, const char* name, const f32* floats) {
    text.printf("%s(\n", name);
    // Row r starts at element 4 * r, so row 2 prints elements 8 to 11.
    for (i32 row = 0; row < 4; ++row) {
        text.append("    ");
        append_floats(text, floats + 4 * row, 4);
        text.append(row < 3 ? ",\n" : "\n");
    }
    text.append(")");
}

// The floats of a live temporary of that kind at index, or null.
const f32* temporary_floats(lua_State* L, i32 index, TempKind kind) {
    const void* pointer = lua_touserdata(L, index);
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    if (!environment || temporary_kind(*environment, pointer) != kind)
        return nullptr;
    // The floats begin 4 bytes past the address the script holds.
    return reinterpret_cast<const f32*>(static_cast<const u8*>(pointer) + 4);
}

// The metamethod is read with a raw lookup, so the metatable's own __index cannot supply it.
// lua_engine_tostring returns just the string it pushes last, so values left on the stack here
// need no popping.
void append_table(lua_State* L, StringBuilder& text) {
    bool has_metamethod = false;
    if (lua_getmetatable(L, 1)) {
        lua_pushstring(L, "__tostring");
        lua_rawget(L, -2);
        has_metamethod = lua_isfunction(L, -1);
        if (!has_metamethod)
            lua_pop(L, 2);
    }
    if (!has_metamethod) {
        text.printf("%s: %p", lua_typename(L, LUA_TTABLE), lua_topointer(L, 1));
        return;
    }
    // The call is protected on both paths: an error escaping from it would jump past the temporary
    // allocator in lua_engine_tostring and past the decrement of metamethod_depth.
    lua_pushvalue(L, 1);
    bool failed;
    ++metamethod_depth;
    // A first call raises the depth from 0 to 1 and gets the handler; one nested in it sees 2 and
    // uses a plain lua_pcall.
    if (metamethod_depth == 1)
        failed = LuaEnvironment::from_state(L)->pcall(L, true, 1, 1).error;
    else
        failed = lua_pcall(L, 1, 1, 0) != 0;
    --metamethod_depth;
    if (failed) {
        // An error value can be a table or nil, for which lua_tostring gives null.
        const char* error = lua_tostring(L, -1);
        text.printf("Lua __tostring meta method error: %s", error ? error : "");
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char* result = lua_tolstring(L, -1, &length);
        text.append_bytes(result, u32(length));
    } else {
        text.append("Lua __tostring meta method did not return a string");
    }
}

void append_unit(lua_State* L, StringBuilder& text) {
    // The unit reference sits in the pointer one bit up: an address of 0x14 holds reference 0xA.
    u32 reference = u32(reinterpret_cast<uintptr_t>(lua_touserdata(L, 1)) >> 1);
    u64 name_id = UnitReference::resource_name(reference);
    if (!UnitReference::live(reference))
        text.append("[Unit (deleted)]");
    else if (name_id != 0)
        text.printf("[Unit '%s']", IdHash64::to_string(IdHash64(name_id)));
    else
        text.append("[World unit]");
}

// A record a script holds by handle; a stale handle reads like a destroyed unit.
void append_handle(lua_State* L, const char* name, StringBuilder& text) {
    const void* value = lua_touserdata(L, 1);
    u32 tag = script_handle_tag(value);
    const void* record = script_handle_record(value, tag);
    if (!record)
        text.printf("[%s (deleted)]", name);
    else if (tag == script_type_tag::actor && actor_name_reader)
        text.printf("[Actor '%s']", IdHash32::to_string(IdHash32(actor_name_reader(record))));
    else
        text.printf("[%s: %p]", name, record);
}

// A temporary must match by name and still be live in its pool; otherwise floats is null and the
// value falls through to the later tests, down to the generic form of name and address. Boxes are
// recognized by their table and byte size instead of by the type name.
void append_engine_value(lua_State* L, StringBuilder& text) {
    LuaStack stack(L, 0);
    const char* name = script_type_name(stack, 1);
    const f32* floats = nullptr;
    if (std::strcmp(name, "Vector3") == 0 && (floats = temporary_floats(L, 1, TempKind::vector3))) {
        text.append("Vector3(");
        append_floats(text, floats, 3);
        text.append(")");
    } else if (std::strcmp(name, "Quaternion") == 0 &&
               (floats = temporary_floats(L, 1, TempKind::quaternion))) {
        text.append("Quaternion(");
        append_floats(text, floats, 4);
        text.append(")");
    } else if (std::strcmp(name, "Matrix4x4") == 0 &&
               (floats = temporary_floats(L, 1, TempKind::matrix4x4))) {
        append_matrix(text, "Matrix4x4", floats);
    } else if ((floats = find_box_floats(L, 1, vector3_box_table, 3 * sizeof(f32)))) {
        text.append("Vector3Box(");
        append_floats(text, floats, 3);
        text.append(")");
    } else if ((floats = find_box_floats(L, 1, quaternion_box_table, 4 * sizeof(f32)))) {
        text.append("QuaternionBox(");
        append_floats(text, floats, 4);
        text.append(")");
    } else if ((floats = find_box_floats(L, 1, matrix4x4_box_table, 16 * sizeof(f32)))) {
        append_matrix(text, "Matrix4x4Box", floats);
    } else if (std::strcmp(name, "Unit") == 0) {
        append_unit(L, text);
    } else if (lua_type(L, 1) == LUA_TLIGHTUSERDATA && is_script_handle(lua_touserdata(L, 1))) {
        append_handle(L, name, text);
    } else if (lua_isfunction(L, 1)) {
        text.append("[function]");
    } else {
        i32 type = lua_type(L, 1);
        bool userdata = type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA;
        // lua_touserdata covers both kinds of userdata, and lua_topointer serves the remaining
        // types, such as threads.
        const void* pointer = userdata ? lua_touserdata(L, 1) : lua_topointer(L, 1);
        text.printf("[%s: %p]", pointer ? name : "(deleted)", pointer);
    }
}

} // namespace

// The reader is one global shared by all environments, so the last one set wins; passing null goes
// back to printing addresses.
void set_actor_name_reader(ActorNameReader reader) {
    actor_name_reader = reader;
}

int lua_engine_tostring(lua_State* L) {
    // Makes a missing argument nil and leaves the value at index 1, where the append functions
    // that take the state read it.
    lua_settop(L, 1);
    switch (lua_type(L, 1)) {
    case LUA_TSTRING:
        return 1;
    case LUA_TNIL:
        lua_pushliteral(L, "nil");
        return 1;
    case LUA_TBOOLEAN:
        lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
        return 1;
    default:
        break;
    }
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    // Seventeen digits let a double be read back exactly, at the price of long forms: 0.1 prints
    // as 0.10000000000000001.
    if (lua_type(L, 1) == LUA_TNUMBER)
        text.printf("%.17g", lua_tonumber(L, 1));
    else if (lua_istable(L, 1))
        append_table(L, text);
    else
        append_engine_value(L, text);
    // Pushed by length, since a __tostring result may contain NUL bytes.
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

} // namespace korvalin
