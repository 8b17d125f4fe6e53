#include "network/network_script_api.h"

#include "script/lua_environment.h"

namespace korvalin {

void register_network_script_api(LuaEnvironment& environment, Application*) {
    for (const char* table : {"Network", "GameSession", "RPC", "UnitSynchronizer"})
        environment.register_table(table);
}

void register_lan_lobby_script_api(LuaEnvironment& environment, Application*) {
    for (const char* table : {"LanClient", "LanLobby", "LanLobbyBrowser"})
        environment.register_table(table);
}

} // namespace korvalin
