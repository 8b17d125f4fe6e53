/*
 * Calls the subsystem registrars one after another on the same environment; the application and
 * allocator arguments are not used.
 */
#include "script/script_api.h"

#include "foundation/seam_trace.h"
#include "script/dlc_script.h"
#include "script/math/math_tables.h"
#include "script/save_system_script.h"
#include "script/utility/utility_tables.h"

namespace korvalin {

void register_script_api(LuaEnvironment& environment, Application*, Allocator&) {
    seam_trace("register_script_api");
    register_math_tables(environment);
    register_misc_script_api(environment);
    register_dlc_script_api(environment);
    register_save_system_table(environment);
}

// Removes nothing: the tables stay in the environment until it closes.
void unregister_script_api(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("unregister_script_api");
}

} // namespace korvalin
