// Network.mac_addresses: the physical addresses of the machine's network adapters, for scripts
// that tell machines apart.
//
// Registered by the game's script extensions, before the engine's tables, on the main thread.
// Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Stands in until the network interfaces are read: Network.mac_addresses gives an empty table.
void register_network_mac_addresses_script_api(LuaEnvironment& environment);

} // namespace korvalin
