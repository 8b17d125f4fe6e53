// The `Cloud` script table over the user's cloud files.
// Not built yet: the registrar registers nothing and reports itself to the seam trace.
//
// Registered by register_steam_script_api on the main thread over its object from the
// services (null while the services lack it). Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamCloud;

void register_cloud_script_api(LuaEnvironment& environment, SteamCloud* cloud);

} // namespace korvalin
