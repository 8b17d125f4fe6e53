#include "application/script/viewport_script.h"

#include "application/script/script_objects.h"
#include "renderer/viewport.h"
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
}

} // namespace korvalin
