// The voice chat script tables.
// Not built yet: the registrar registers nothing and reports itself to the seam trace.
//
// Registered by register_steam_script_api on the main thread over its object from the
// services (null while the services lack it). Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamVoip;

void register_voice_script_api(LuaEnvironment& environment, SteamVoip* voip);

} // namespace korvalin
