/*
 * Checks the arguments and the kind of function or frame before changing a variable through the
 * Lua API, then returns the variable's name.
 */
#include "script/debug_library.h"

namespace korvalin {

int lua_debug_setupvalue(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    int n = luaL_checkint(L, 2);
    luaL_checkany(L, 3);
    if (lua_iscfunction(L, 1))
        return luaL_argerror(L, 1, "the upvalues of a C function cannot be changed");
    // lua_setupvalue takes the value from the top, so extra arguments are dropped first.
    lua_settop(L, 3);
    const char* name = lua_setupvalue(L, 1, n);
    if (!name)
        return 0;
    lua_pushstring(L, name);
    return 1;
}

int lua_debug_setlocal(lua_State* L) {
    lua_State* thread = L;
    int arg = 0;
    if (lua_type(L, 1) == LUA_TTHREAD) {
        thread = lua_tothread(L, 1);
        arg = 1;
    }
    lua_Debug frame;
    if (!lua_getstack(thread, luaL_checkint(L, arg + 1), &frame))
        return luaL_argerror(L, arg + 1, "level out of range");
    int n = luaL_checkint(L, arg + 2);
    luaL_checkany(L, arg + 3);
    lua_getinfo(thread, "S", &frame);
    if (frame.what[0] == 'C')
        return luaL_error(L, "the locals of a C function cannot be changed");
    lua_settop(L, arg + 3);
    if (thread != L) {
        if (!lua_checkstack(thread, 1))
            return luaL_error(L, "stack overflow");
        // lua_setlocal pops the value from the stack of the thread that owns the frame, so it is
        // moved there.
        lua_xmove(L, thread, 1);
    }
    lua_pushstring(L, lua_setlocal(thread, &frame, n));
    return 1;
}

} // namespace korvalin
