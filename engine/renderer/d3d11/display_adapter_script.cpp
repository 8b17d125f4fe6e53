#include "renderer/d3d11/display_adapter_script.h"

#include "script/lua_environment.h"

namespace korvalin {

void register_display_adapter_script_api(LuaEnvironment& environment) {
    environment.register_table("DisplayAdapter");
}

} // namespace korvalin
