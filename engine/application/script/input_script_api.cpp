/*
 * Hands the application's input manager to the device tables of the Lua environment that owns the
 * given state.
 */
#include "application/script/input_script_api.h"

#include "application/application.h"
#include "input/device_script_tables.h"
#include "script/lua_environment.h"

namespace korvalin {

void register_input_script_api(lua_State* L, Application& application) {
    if (InputManager* input = application.services().input)
        register_input_device_tables(*LuaEnvironment::from_state(L), *input);
}

} // namespace korvalin
