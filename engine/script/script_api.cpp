#include "script/script_api.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_script_api(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("register_script_api");
}

void unregister_script_api(LuaEnvironment&, Application*, Allocator&) {
    seam_trace("unregister_script_api");
}

} // namespace korvalin
