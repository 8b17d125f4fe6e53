// The Network table's Steam functions (client and game-server backends, lobbies, browsers) and
// their tables.
// Not built yet: the registrar registers nothing and reports itself to the seam trace.
//
// Registered by register_steam_script_api on the main thread. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_steam_network_script_api(LuaEnvironment& environment);

} // namespace korvalin
