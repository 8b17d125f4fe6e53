/*
 * Turns a compiled value into one Lua value by recursion: scalars are pushed directly, containers
 * become a table filled from their children. Each child is pushed on top of its table and popped
 * into it, so the stack ends one value higher.
 */
#include "script/compiled_config_to_lua.h"

namespace korvalin {

namespace {

bool known_kind(const BinaryConfigValue& value) {
    return value.type <= u32(BinaryConfigKind::object);
}

} // namespace

void push_compiled_config_value(lua_State* L, const BinaryConfigValue& value) {
    if (!known_kind(value))
        return;
    // A container holds its table and one value at a time; past the state's stack limit (far
    // deeper than any settings file nests) the container reads as nil.
    bool container =
        value.kind() == BinaryConfigKind::array || value.kind() == BinaryConfigKind::object;
    // The nil pushed here fits in the slot the enclosing container reserved for its child.
    if (container && !lua_checkstack(L, 2)) {
        lua_pushnil(L);
        return;
    }
    switch (value.kind()) {
    case BinaryConfigKind::nil:
        lua_pushnil(L);
        return;
    case BinaryConfigKind::boolean:
        lua_pushboolean(L, value.word != 0);
        return;
    case BinaryConfigKind::integer:
        // Integers beyond 24 bits are rounded: 16777217 arrives as 16777216.
        lua_pushnumber(L, f32(i32(value.word)));
        return;
    case BinaryConfigKind::number:
        lua_pushnumber(L, value.to_float(0.0f));
        return;
    case BinaryConfigKind::string:
        lua_pushstring(L, value.to_string(""));
        return;
    case BinaryConfigKind::array: {
        u32 count = value.size();
        lua_createtable(L, i32(count), 0);
        for (u32 i = 0; i < count; ++i) {
            BinaryConfigValue element = value.element(i);
            // Such an element would push nothing, and lua_rawseti would then pop the table itself.
            // Its index stays empty: with element 1 unknown, elements 0 and 2 land at 1 and 3.
            if (!known_kind(element))
                continue;
            push_compiled_config_value(L, element);
            lua_rawseti(L, -2, i32(i + 1));
        }
        return;
    }
    case BinaryConfigKind::object: {
        u32 count = value.size();
        lua_createtable(L, 0, i32(count));
        for (u32 i = 0; i < count; ++i) {
            BinaryConfigValue member = value.member_at(i);
            if (!known_kind(member))
                continue;
            push_compiled_config_value(L, member);
            lua_setfield(L, -2, value.key_at(i));
        }
        return;
    }
    }
}

} // namespace korvalin
