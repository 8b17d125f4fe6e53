#include "steam/voice_script.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void register_voice_script_api(LuaEnvironment&, SteamVoip*) {
    seam_trace("register_voice_script_api");
}

} // namespace korvalin
