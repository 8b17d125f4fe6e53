#include "ai/ai_script_api.h"

#include "script/lua_environment.h"

namespace korvalin {

void register_ai_script_api(LuaEnvironment& environment, Application*, Allocator&) {
    for (const char* table : {"Broadphase", "Flock", "NavigationMesh", "AI"})
        environment.register_table(table);
}

void register_swarm_script_api(LuaEnvironment& environment, Allocator&) {
    environment.register_table("Swarm");
}

} // namespace korvalin
