/*
 * Lua C functions that call the user-stats interface or the SteamStats object held as upvalue 1.
 * Unlocking and setting apply their values first and then call store() once; the number it gives
 * back is what a script passes to stats_progress. The interface is fetched anew in each call that
 * uses it, so a call made while it is absent returns no value to Lua.
 */
#include "steam/stats_script.h"

#include "script/lua_environment.h"
#include "steam/steam_stats.h"

namespace korvalin {

namespace {

using steamworks::SteamUserStatsApi;

SteamStats& stats_of(lua_State* L) {
    return *static_cast<SteamStats*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int achievement_unlock(lua_State* L) {
    SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (!api)
        return 0;
    int count = lua_gettop(L);
    // The names share one store() after the loop, so unlocking three achievements gives the script
    // one number to poll; with no names the store still runs.
    for (int i = 1; i <= count; ++i)
        api->set_achievement(luaL_checkstring(L, i));
    lua_pushinteger(L, stats_of(L).store());
    return 1;
}

int achievement_unlocked(lua_State* L) {
    SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (!api)
        return 0;
    bool achieved = false;
    // The call's own result says whether the lookup worked, achieved whether it is unlocked; a
    // failed lookup gives false, not an error.
    lua_pushboolean(L, api->get_achievement(luaL_checkstring(L, 1), achieved) && achieved);
    return 1;
}

int achievement_exists(lua_State* L) {
    SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (!api)
        return 0;
    bool achieved = false;
    // Only the success of the lookup counts here: achieved is ignored, so a locked achievement
    // still exists.
    lua_pushboolean(L, api->get_achievement(luaL_checkstring(L, 1), achieved));
    return 1;
}

int stats_progress(lua_State* L) {
    StoreStatus status = stats_of(L).status(u32(luaL_checkinteger(L, 1)));
    // The table is empty while pending, has done = true once finished, and gains error = "failed"
    // after a failure.
    lua_createtable(L, 0, 2);
    if (status == StoreStatus::pending)
        return 1;
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "done");
    if (status == StoreStatus::failed) {
        lua_pushstring(L, "failed");
        lua_setfield(L, -2, "error");
    }
    return 1;
}

int stats_set(lua_State* L) {
    SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (!api)
        return 0;
    // A last name without a value is left out.
    int count = lua_gettop(L);
    for (int i = 1; i + 1 <= count; i += 2) {
        const char* name = luaL_checkstring(L, i);
        int32_t current = 0;
        // This read only finds out the stat's type, since integers and floats have separate
        // overloads; current is not used. A name that fails it is set as a float.
        if (api->get_stat(name, current))
            api->set_stat(name, int32_t(lua_tointeger(L, i + 1)));
        else
            api->set_stat(name, float(lua_tonumber(L, i + 1)));
    }
    lua_pushinteger(L, stats_of(L).store());
    return 1;
}

int stats_get(lua_State* L) {
    SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (!api)
        return 0;
    const char* name = luaL_checkstring(L, 1);
    int32_t whole = 0;
    float real = 0.0f;
    if (api->get_stat(name, whole))
        lua_pushinteger(L, whole);
    else if (api->get_stat(name, real))
        lua_pushnumber(L, real);
    else
        return 0;
    return 1;
}

int stats_reset(lua_State* L) {
    stats_of(L).reset_all(false);
    return 0;
}

int achievement_reset(lua_State* L) {
    stats_of(L).reset_all(true);
    return 0;
}

int nothing(lua_State*) {
    return 0;
}

struct Function {
    const char* table;
    const char* name;
    lua_CFunction function;
};

constexpr Function functions[] = {
    {"Achievement", "unlock", achievement_unlock},
    {"Achievement", "unlocked", achievement_unlocked},
    {"Achievement", "exists", achievement_exists},
    {"Achievement", "progress", stats_progress},
    {"Stats", "set", stats_set},
    {"Stats", "get", stats_get},
    {"Stats", "reset", stats_reset},
    {"Stats", "progress", stats_progress},
    {"Achievement", "close", nothing},
    {"Stats", "close", nothing},
    {"Achievement", "reset", achievement_reset},
};

} // namespace

void register_stats_script_api(LuaEnvironment& environment, SteamStats* stats) {
    environment.register_table("Achievement");
    environment.register_table("Stats");
    // Without the object nothing may be registered: stats_of would dereference a null upvalue.
    if (!stats)
        return;
    for (const Function& entry : functions)
        environment.register_function(entry.table, entry.name, entry.function, stats);
}

} // namespace korvalin
