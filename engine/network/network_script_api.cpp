#include "network/network_script_api.h"

namespace korvalin {

void register_network_script_api(LuaEnvironment&, Application*) {}

void register_lan_lobby_script_api(LuaEnvironment&, Application*) {}

} // namespace korvalin
