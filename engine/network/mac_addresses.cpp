/*
 * Gives scripts the adapters' addresses as a Lua array of texts, listing the adapters afresh on
 * each call.
 */
#include "network/mac_addresses.h"

#include "platform/net/sockets.h"
#include "script/lua_environment.h"

#include <cstdio>

namespace korvalin {

namespace {

int mac_addresses(lua_State* L) {
    net::Adapter adapters[max_listed_adapters];
    u32 count = net::list_adapters(adapters, max_listed_adapters);
    lua_createtable(L, int(count), 0);
    for (u32 i = 0; i < count; ++i) {
        const u8* b = adapters[i].physical_address;
        // Eight hex pairs and seven colons take 23 characters, and the NUL makes 24.
        char text[24];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1],
                      b[2], b[3], b[4], b[5], b[6], b[7]);
        lua_pushstring(L, text);
        // Lua arrays start at 1. Storing pops the text, which leaves the table on top as the
        // result.
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

} // namespace

void register_network_mac_addresses_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("Network", "mac_addresses", mac_addresses);
}

} // namespace korvalin
