/*
 * Passes the environment to each table's registrar in turn; only the broadphase and flock
 * registrars also receive the allocator, and only the flock one the job dispatcher, which is
 * forwarded unchecked.
 */
#include "ai/ai_script_api.h"

#include "ai/broadphase_script.h"
#include "ai/flock_script.h"
#include "ai/intersecting_units.h"
#include "ai/navigation_mesh_script.h"
#include "script/lua_environment.h"

namespace korvalin {

void register_ai_script_api(LuaEnvironment& environment, JobDispatcher* jobs,
                            Allocator& allocator) {
    register_broadphase_script_api(environment, allocator);
    register_flock_script_api(environment, jobs, allocator);
    register_intersecting_units_script_api(environment);
    register_navigation_mesh_script_api(environment);
}

} // namespace korvalin
