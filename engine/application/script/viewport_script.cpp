#include "application/script/viewport_script.h"

#include "application/script/script_objects.h"
#include "renderer/world/viewport.h"
#include "script/lua_environment.h"

namespace korvalin {

namespace {

int viewport_set_rect(lua_State* L) {
    Viewport* viewport = script_viewport(L, 1);
    if (!viewport)
        return luaL_error(L, "Viewport.set_rect: argument 1 is not a viewport.");
    viewport->set_rect(f32(luaL_checknumber(L, 2)), f32(luaL_checknumber(L, 3)),
                       f32(luaL_checknumber(L, 4)), f32(luaL_checknumber(L, 5)));
    return 0;
}

} // namespace

void register_viewport_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("Viewport", "set_rect", viewport_set_rect);
    // The data store functions are the Camera table's own: one function reads the store of the
    // camera or viewport it is given, so the two tables hold the same values.
    lua_State* L = environment.state();
    for (const char* table : {"Camera", "Viewport"}) {
        lua_pushstring(L, table);
        lua_rawget(L, LUA_REGISTRYINDEX);
    }
    if (lua_istable(L, -2) && lua_istable(L, -1)) {
        for (const char* name : {"set_data", "get_data", "has_data"}) {
            lua_getfield(L, -2, name);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 2);
}

} // namespace korvalin
