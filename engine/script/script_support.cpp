#include "script/script_support.h"

#include "platform/os/url_opener.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvalin {

const char* script_type_name(LuaStack& stack, i32 index) {
    lua_State* L = stack.L;
    i32 at = stack.index(index);
    i32 type = lua_type(L, at);
    if (type == LUA_TUSERDATA) {
        if (!lua_getmetatable(L, at))
            return "unknown full userdata";
        i32 metatable = lua_gettop(L);
        const char* name = "unknown full userdata";
        // Script tables are registered under their names; other registry keys are skipped.
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX)) {
            bool found = lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, metatable);
            lua_pop(L, 1);
            if (found) {
                name = lua_tostring(L, -1);
                lua_pop(L, 1);
                break;
            }
        }
        lua_settop(L, metatable - 1);
        return name;
    }
    if (type != LUA_TLIGHTUSERDATA)
        return lua_typename(L, type);
    const void* pointer = lua_touserdata(L, at);
    if (!pointer)
        return "nullptr";
    if (uintptr_t(pointer) & 1)
        return "Unit";
    // A handle names its kind whether or not its record still lives, as a unit's value does.
    if (is_script_handle(pointer)) {
        const char* name = script_type_tag_name(script_handle_tag(pointer));
        return name ? name : "unknown light userdata";
    }
    u32 tag;
    std::memcpy(&tag, pointer, sizeof tag);
    const char* name = script_type_tag_name(tag);
    return name ? name : "unknown light userdata";
}

namespace {

constexpr i32 max_conversion_depth = 128;
// Array keys above this are skipped rather than growing an array of nils without bound.
constexpr lua_Number max_array_key = 1 << 24;

void push_config_value(lua_State* L, const ConfigValue& value, i32 depth) {
    if (depth > max_conversion_depth || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
    }
    switch (value.kind()) {
    case ConfigKind::nil:
        lua_pushnil(L);
        break;
    case ConfigKind::boolean:
        lua_pushboolean(L, value.as_bool());
        break;
    case ConfigKind::integer:
        lua_pushinteger(L, value.as_int());
        break;
    case ConfigKind::number:
        lua_pushnumber(L, value.as_float());
        break;
    case ConfigKind::string:
    case ConfigKind::bytes:
        lua_pushlstring(L, value.text(), value.text_length());
        break;
    case ConfigKind::array: {
        const Array<ConfigValue>& elements = *value.array();
        lua_createtable(L, i32(elements.size()), 0);
        for (u32 i = 0; i < elements.size(); ++i) {
            push_config_value(L, elements[i], depth + 1);
            lua_rawseti(L, -2, i32(i) + 1);
        }
        break;
    }
    case ConfigKind::object: {
        lua_newtable(L);
        const ConfigObject& members = *value.object();
        for (auto member = members.begin(); member != members.end(); ++member) {
            lua_pushlstring(L, member->key.c_str(), member->key.length());
            push_config_value(L, member->value, depth + 1);
            lua_rawset(L, -3);
        }
        break;
    }
    }
}

// The components of a live temporary of that tag, as an object of numbers.
bool temporary_to_config_value(const void* pointer, u32 tag, u32 count, ConfigValue& out) {
    static const char* const names[] = {"x", "y", "z", "w"};
    u32 stored;
    if (!is_record_address(pointer))
        return false;
    std::memcpy(&stored, pointer, sizeof stored);
    if (stored != tag)
        return false;
    out.make_object();
    for (u32 i = 0; i < count; ++i) {
        f32 component;
        std::memcpy(&component, static_cast<const char*>(pointer) + 4 + 4 * i, sizeof component);
        config_value_set_number(out.member(names[i]), component);
    }
    return true;
}

// The tables being converted, outermost first. A table met again among them is a cycle: it has
// no tree form, and following it would copy the cycle once per path that reaches it, which grows
// exponentially as soon as a table holds two references back up.
struct ConversionPath {
    const void* tables[max_conversion_depth];
    i32 depth = 0;

    bool holds(const void* table) const {
        for (i32 i = 0; i < depth; ++i)
            if (tables[i] == table)
                return true;
        return false;
    }
};

void to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path);

void table_to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path) {
    i32 top = lua_gettop(L);
    bool object = false;
    lua_pushnil(L);
    if (lua_next(L, index)) {
        object = lua_type(L, -2) == LUA_TSTRING;
        lua_settop(L, top);
    }
    if (object)
        out.make_object();
    else
        out.make_array();
    lua_pushnil(L);
    while (lua_next(L, index)) {
        i32 value = top + 2;
        if (object) {
            i32 key_type = lua_type(L, top + 1);
            if (key_type == LUA_TSTRING || key_type == LUA_TNUMBER) {
                // The text of a copy: converting the key itself would derail lua_next.
                lua_pushvalue(L, top + 1);
                to_config_value(L, value, out.member(lua_tostring(L, -1)), path);
            }
        } else if (lua_type(L, top + 1) == LUA_TNUMBER) {
            lua_Number key = lua_tonumber(L, top + 1);
            if (key >= 1 && key <= max_array_key && key == std::floor(key))
                to_config_value(L, value, out.element(u32(key) - 1), path);
        }
        lua_settop(L, top + 1);
    }
}

void to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        out.reset();
        break;
    case LUA_TBOOLEAN:
        out.set_bool(lua_toboolean(L, index));
        break;
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, index);
        if (n == std::floor(n) && n >= -2147483648.0 && n <= 2147483647.0)
            out.set_int(i32(n));
        else
            config_value_set_number(out, f32(n));
        break;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        out.set_string(text, u32(length));
        break;
    }
    case LUA_TLIGHTUSERDATA: {
        const void* pointer = lua_touserdata(L, index);
        if (!temporary_to_config_value(pointer, script_type_tag::vector3, 3, out))
            temporary_to_config_value(pointer, script_type_tag::quaternion, 4, out);
        break;
    }
    case LUA_TTABLE: {
        const void* table = lua_topointer(L, index);
        if (path.depth < max_conversion_depth && !path.holds(table) && lua_checkstack(L, 4)) {
            path.tables[path.depth++] = table;
            table_to_config_value(L, index, out, path);
            --path.depth;
        }
        break;
    }
    default:
        break; // functions, full userdata and threads leave out as it was
    }
}

} // namespace

void config_value_to_lua(LuaStack& stack, const ConfigValue& value) {
    push_config_value(stack.L, value, 0);
}

void lua_to_config_value(LuaStack& stack, i32 index, ConfigValue& out) {
    i32 at = stack.index(index);
    if (at < 0)
        at = lua_gettop(stack.L) + at + 1;
    i32 top = lua_gettop(stack.L);
    ConversionPath path;
    to_config_value(stack.L, at, out, path);
    lua_settop(stack.L, top);
}

void open_url_in_browser(const char* url) {
    if (url && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0))
        os::open_url(url);
}

const char* localizer_lookup(const void* resource, u32 id) {
    const char* base = static_cast<const char*>(resource);
    u32 count;
    std::memcpy(&count, base + 4, sizeof count);
    u32 low = 0, high = count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        u32 entry[2];
        std::memcpy(entry, base + 8 + u64(middle) * 8, sizeof entry);
        if (entry[0] == id)
            return base + entry[1];
        if (entry[0] < id)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

void* allocator_reallocate(Allocator& allocator, void* old, u64 old_size, u64 new_size,
                           u32 alignment) {
    if (!old)
        return allocator.allocate(new_size, alignment).pointer;
    if (old_size == new_size)
        return old;
    void* block = allocator.allocate(new_size, alignment).pointer;
    if (!block)
        return nullptr;
    std::memcpy(block, old, old_size < new_size ? old_size : new_size);
    allocator.deallocate(old);
    return block;
}

} // namespace korvalin
