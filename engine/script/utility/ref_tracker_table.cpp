// RefTracker: named values that count how many of them are alive, for finding what scripts leak.
#include "foundation/log.h"
#include "foundation/text/string_helpers.h"
#include "script/lua_environment.h"
#include "script/utility/utility_tables.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr char table[] = "RefTracker";

struct RefTrackerInstance {
    char name[64];
};

u32 live_instances = 0;

RefTrackerInstance* instance_at(lua_State* L, i32 index) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(RefTrackerInstance) ||
        !lua_getmetatable(L, index))
        return nullptr;
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool is_instance = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return is_instance ? static_cast<RefTrackerInstance*>(lua_touserdata(L, index)) : nullptr;
}

// RefTracker(name): the table is argument 1 of its __call.
int ref_tracker_new(lua_State* L) {
    auto* instance =
        static_cast<RefTrackerInstance*>(lua_newuserdata(L, sizeof(RefTrackerInstance)));
    std::memset(instance, 0, sizeof *instance);
    if (lua_type(L, 2) == LUA_TSTRING)
        string_copy_bounded(instance->name, lua_tostring(L, 2), sizeof instance->name);
    lua_pushstring(L, table);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    ++live_instances;
    log_info(table, "Created instance \"%s\". Total: %u.", instance->name, live_instances);
    return 1;
}

// The collector calls it once per instance; a script may call it too, so the last name byte
// (always NUL in a live instance) marks an instance already counted down.
int ref_tracker_gc(lua_State* L) {
    RefTrackerInstance* instance = instance_at(L, 1);
    if (!instance || instance->name[sizeof instance->name - 1] == '\x7f')
        return 0;
    instance->name[sizeof instance->name - 1] = '\x7f';
    --live_instances;
    log_info(table, "Destroyed instance \"%s\". Total: %u.", instance->name, live_instances);
    return 0;
}

int ref_tracker_name(lua_State* L) {
    RefTrackerInstance* instance = instance_at(L, 1);
    if (!instance)
        return luaL_error(L, "RefTracker.name: argument 1 must be a RefTracker, got %s",
                          luaL_typename(L, 1));
    lua_pushstring(L, instance->name);
    return 1;
}

} // namespace

u32 ref_tracker_live_count() {
    return live_instances;
}

void register_ref_tracker_table(LuaEnvironment& environment) {
    environment.register_metatable_function(table, "__call", ref_tracker_new);
    environment.register_function_plain(table, "__gc", ref_tracker_gc);
    environment.register_function_plain(table, "name", ref_tracker_name);
}

} // namespace korvalin
