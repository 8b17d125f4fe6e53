#include "script/lua_reference_table.h"

namespace korvalin {

namespace {

// Pushes the table of kept values. Scripts can write the registry: when something else stands at
// the reference, the values it held are gone, and a new empty table takes its place, so the
// reference functions never work on a value that is not a table.
void push_kept_table(lua_State* L, i32 reference) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_REGISTRYINDEX, reference);
}

} // namespace

i32 LuaReferenceTable::add(lua_State* L) {
    i32 value = lua_gettop(L);
    if (reference == none) {
        lua_newtable(L);
        reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    push_kept_table(L, reference);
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
    push_kept_table(L, reference);
    lua_rawgeti(L, -1, value_reference);
    lua_remove(L, -2);
}

void LuaReferenceTable::remove(lua_State* L, i32 value_reference) {
    if (reference == none)
        return;
    push_kept_table(L, reference);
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
