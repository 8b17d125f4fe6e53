// Network.mac_addresses: the physical addresses of the machine's network adapters, for scripts
// that tell machines apart.
//
// Registered by the game's script extensions, before the engine's tables, on the main thread.
// Nothing fails: a machine whose adapters cannot be listed gives an empty table.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LuaEnvironment;

// At most this many adapters are listed; the rest are left out.
constexpr u32 max_listed_adapters = 256;

// Network.mac_addresses() returns an array of texts, one per adapter that has a physical address
// (loopback left out), in the system's order: the first 8 bytes of the address as lower-case hex
// pairs joined by ":", a shorter address padded with zero bytes ("00:1a:2b:3c:4d:5e:00:00").
void register_network_mac_addresses_script_api(LuaEnvironment& environment);

} // namespace korvalin
