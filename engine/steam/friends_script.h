// The `Friends` and `Presence` script tables.
// Not built yet: the registrar registers nothing and reports itself to the seam trace.
//
// Registered by register_steam_script_api on the main thread over its object from the
// services (null while the services lack it). Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;
class Friends;

void register_friends_script_api(LuaEnvironment& environment, Friends* friends);

} // namespace korvalin
