#include "script/script_api.h"

#include "foundation/seam_trace.h"
#include "script/math/math_tables.h"

namespace korvalin {

void register_script_api(LuaEnvironment& environment, Application*, Allocator&) {
    seam_trace("register_script_api");
    register_math_tables(environment);
}

void unregister_script_api(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("unregister_script_api");
}

} // namespace korvalin
