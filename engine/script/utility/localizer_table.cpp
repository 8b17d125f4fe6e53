// Localizer: texts by key from a "strings" resource.
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_support.h"
#include "script/utility/utility_tables.h"

#include <cstring>

namespace korvalin {

namespace {

// Names the script table at registration and is also the registry key under which the functions
// below find the metatable.
constexpr char table[] = "Localizer";

// The resource id a Localizer value holds, or false for any other value.
bool localizer_id(lua_State* L, i32 index, u64& id) {
    // lua_getmetatable pushes nothing when it fails, so this early return leaves the stack as it
    // was; past it, two values are pushed and popped again.
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof id ||
        !lua_getmetatable(L, index))
        return false;
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // A userdata of the same size but another type is told apart here, by the identity of its
    // metatable.
    bool is_localizer = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (is_localizer)
        std::memcpy(&id, lua_touserdata(L, index), sizeof id);
    return is_localizer;
}

// Localizer(name): the table is argument 1 of its __call.
int localizer_new(lua_State* L) {
    if (lua_type(L, 2) != LUA_TSTRING)
        return luaL_error(L, "Localizer: argument 1 must be a resource name, got %s",
                          luaL_typename(L, 2));
    // Only the hash of the name is stored, so creating a Localizer neither needs nor checks the
    // resource; localizer_lookup_key fetches it on each call.
    u64 id = IdHash64(lua_tostring(L, 2)).id;
    std::memcpy(lua_newuserdata(L, sizeof id), &id, sizeof id);
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    return 1;
}

int localizer_lookup_key(lua_State* L) {
    u64 id = 0;
    if (!localizer_id(L, 1, id))
        return luaL_error(L, "Localizer.lookup: argument 1 must be a Localizer, got %s",
                          luaL_typename(L, 1));
    if (lua_type(L, 2) != LUA_TSTRING)
        return luaL_error(L, "Localizer.lookup: argument 2 must be a key, got %s",
                          luaL_typename(L, 2));
    ResourceManager* resources = LuaEnvironment::from_state(L)->resources();
    const void* strings = resources ? resources->get(IdHash64("strings").id, id) : nullptr;
    // No manager, an absent resource and a key without a text all end in nil, while wrong argument
    // types raise errors above.
    const char* text = resource_present(strings)
                           ? localizer_lookup(strings, IdHash32(lua_tostring(L, 2)).id)
                           : nullptr;
    if (text)
        lua_pushstring(L, text);
    else
        lua_pushnil(L);
    return 1;
}

} // namespace

void register_localizer_table(LuaEnvironment& environment) {
    environment.register_metatable_function(table, "__call", localizer_new);
    environment.register_function_plain(table, "lookup", localizer_lookup_key);
}

} // namespace korvalin
