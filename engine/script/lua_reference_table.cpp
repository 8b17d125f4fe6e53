#include "script/lua_reference_table.h"

namespace korvalin {

i32 LuaReferenceTable::add(lua_State* L) {
    i32 value = lua_gettop(L);
    if (reference == none) {
        lua_newtable(L);
        reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    lua_pushvalue(L, value);
    i32 value_reference = luaL_ref(L, -2);
    lua_settop(L, value - 1);
    return value_reference;
}

void LuaReferenceTable::push(lua_State* L, i32 value_reference) const {
    if (reference == none) {
        lua_pushnil(L);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    lua_rawgeti(L, -1, value_reference);
    lua_remove(L, -2);
}

void LuaReferenceTable::remove(lua_State* L, i32 value_reference) {
    if (reference == none)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    luaL_unref(L, -1, value_reference);
    lua_pop(L, 1);
}

void LuaReferenceTable::release_all(lua_State* L) {
    if (reference == none)
        return;
    luaL_unref(L, LUA_REGISTRYINDEX, reference);
    reference = none;
}

} // namespace korvalin
