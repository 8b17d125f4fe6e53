#include "network/mac_addresses.h"

#include "script/lua_environment.h"

namespace korvalin {

namespace {

int mac_addresses(lua_State* L) {
    lua_newtable(L);
    return 1;
}

} // namespace

void register_network_mac_addresses_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("Network", "mac_addresses", mac_addresses);
}

} // namespace korvalin
