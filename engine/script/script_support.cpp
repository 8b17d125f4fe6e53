#include "script/script_support.h"

#include "platform/os/url_opener.h"
#include "script/script_type_tag.h"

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
    u32 tag;
    std::memcpy(&tag, pointer, sizeof tag);
    const char* name = script_type_tag_name(tag);
    return name ? name : "unknown light userdata";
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
