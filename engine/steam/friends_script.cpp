#include "steam/friends_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_friends_script_api(LuaEnvironment&, Friends*) {
    seam_trace("register_friends_script_api");
}

} // namespace korvalin
