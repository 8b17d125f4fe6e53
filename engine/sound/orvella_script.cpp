#include "sound/orvella_script.h"

#include "script/lua_environment.h"

namespace korvalin {

void register_orvella_script_api(LuaEnvironment& environment, Application*) {
    environment.register_table("Orvella");
    environment.register_table("OrvellaWorld");
}

} // namespace korvalin
