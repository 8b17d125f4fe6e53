#include "script/lua_stack.h"

#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

template <class T> T read_slot(const void* slot) {
    T value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}

template <class T> void write_slot(void* slot, T value) {
    std::memcpy(slot, &value, sizeof value);
}

// Of the values a script hands in only temporaries are read: any other pointer may be stale or
// forged, and a unit or a handle is no pointer at all.
bool is_temporary(lua_State* L, const void* pointer) {
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    return environment && temporary_kind(*environment, pointer) != TempKind::none;
}

// What an object value from a script is to the engine: a handle's live record (null once it is
// gone), else the pointer as it stands.
void* script_object_value(lua_State* L, i32 at) {
    void* value = lua_touserdata(L, at);
    if (!is_script_handle(value))
        return value;
    return script_handle_record(value, script_handle_tag(value));
}

// Copies the n floats that follow a temporary's tag, whatever the tag says; a value that is no
// temporary reads as zeros. Temporaries are light userdata: the block of a full userdata (a
// box, a world) is no record and may end before the floats would.
void read_floats_after_tag(lua_State* L, i32 index, void* slot, u32 n) {
    const void* record =
        lua_type(L, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, index) : nullptr;
    if (is_temporary(L, record))
        std::memcpy(slot, static_cast<const char*>(record) + 4, n * sizeof(f32));
    else
        std::memset(slot, 0, n * sizeof(f32));
}

} // namespace

i32 LuaStack::push_table() {
    lua_newtable(L);
    return lua_gettop(L) - base;
}

void LuaStack::push_typed_value(i32 type, const void* slot) {
    switch (type) {
    case script_value_nil:
        lua_pushnil(L);
        break;
    case script_value_unit:
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(read_slot<u32>(slot)) << 1 | 1));
        break;
    case script_value_object:
    case script_value_object_alt:
        push_script_pointer(L, read_slot<void*>(slot));
        break;
    case script_value_vector3:
        lua_push_vector3(*this, read_slot<Vector3>(slot));
        break;
    case script_value_number:
        lua_pushnumber(L, read_slot<f32>(slot));
        break;
    case script_value_boolean:
        lua_pushboolean(L, read_slot<i32>(slot) != 0);
        break;
    case script_value_string:
        lua_pushstring(L, static_cast<const char*>(slot));
        break;
    case script_value_id:
        lua_pushstring(L, IdHash64::to_string(IdHash64(read_slot<u64>(slot))));
        break;
    case script_value_quaternion:
        lua_push_quaternion(*this, read_slot<Quaternion>(slot));
        break;
    case script_value_integer:
        lua_pushinteger(L, read_slot<i32>(slot));
        break;
    case script_value_raw_pointer:
        lua_pushlightuserdata(L, read_slot<void*>(slot));
        break;
    default:
        break;
    }
}

void LuaStack::get_typed_value(i32 i, i32 type, void* slot) {
    i32 at = index(i);
    switch (type) {
    case script_value_unit:
        write_slot(slot, u32(uintptr_t(lua_touserdata(L, at)) >> 1));
        break;
    case script_value_object:
    case script_value_object_alt:
        write_slot(slot, script_object_value(L, at));
        break;
    case script_value_vector3:
        read_floats_after_tag(L, at, slot, 3);
        break;
    case script_value_number:
        write_slot(slot, f32(lua_tonumber(L, at)));
        break;
    case script_value_boolean:
        write_slot(slot, i32(lua_toboolean(L, at) ? 1 : 0));
        break;
    case script_value_string: {
        size_t length = 0;
        const char* text = lua_tolstring(L, at, &length);
        if (text)
            std::memcpy(slot, text, length + 1);
        else
            static_cast<char*>(slot)[0] = 0;
        break;
    }
    case script_value_id: {
        size_t length = 0;
        const char* text = lua_tolstring(L, at, &length);
        write_slot(slot, text ? IdHash64::from_data(i32(length), text).id : u64(0));
        break;
    }
    case script_value_quaternion:
        read_floats_after_tag(L, at, slot, 4);
        break;
    case script_value_integer:
        write_slot(slot, i32(lua_tointeger(L, at)));
        break;
    default:
        break;
    }
}

void LuaStack::push_typed_table(u32 count, const i32 types[], const void* const slots[],
                                const char* const names[]) {
    lua_createtable(L, 0, i32(count));
    for (u32 i = 0; i < count; ++i) {
        push_typed_value(types[i], slots[i]);
        lua_setfield(L, -2, names[i]);
    }
}

void LuaStack::read_typed_table(u32 count, const i32 types[], void* const slots[],
                                const u32 key_ids[]) {
    if (!lua_istable(L, -1))
        return;
    i32 table = lua_gettop(L);
    lua_pushnil(L);
    u32 id;
    while (next_field_id(table, id)) {
        for (u32 i = 0; i < count; ++i) {
            if (key_ids[i] != id)
                continue;
            if (types[i] != script_value_nil && types[i] != script_value_raw_pointer)
                get_typed_value(-1, types[i], slots[i]);
            break;
        }
        lua_pop(L, 1);
    }
}

bool LuaStack::next_field_id(i32 table, u32& id) {
    while (lua_next(L, table)) {
        // The key's text is taken from a copy: converting the key itself would derail lua_next.
        if (lua_type(L, -2) == LUA_TSTRING || lua_type(L, -2) == LUA_TNUMBER) {
            lua_pushvalue(L, -2);
            size_t length = 0;
            const char* key = lua_tolstring(L, -1, &length);
            id = IdHash32::from_data(i32(length), key).id;
            lua_pop(L, 1);
            return true;
        }
        lua_pop(L, 1);
    }
    return false;
}

bool lua_is_vector3(const LuaStack& stack, i32 index) {
    i32 at = stack.index(index);
    if (lua_type(stack.L, at) != LUA_TLIGHTUSERDATA)
        return false;
    const void* record = lua_touserdata(stack.L, at);
    return temporary_tag(stack.L, record) == script_type_tag::vector3;
}

} // namespace korvalin
