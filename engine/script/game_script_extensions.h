// The game's own script tables (scripting and data helpers, HTTP, hashes, the game's navigation
// and crowd helpers), registered before the engine's tables so that those extend them: Script
// gets new_table, new_array and new_map and Network gets mac_addresses here first.
//
// The navigation, crowd and network helpers belong to libraries above this one, so their
// registrars come in a table from the code that can see them (the script game); a null entry
// registers nothing. The HTTP client and the hash table read the settings and start a thread, so
// the services they need come in the same way; without a thread registry there is no Http table.
//
// Called by the script game on the main thread: register_game_script_extensions during the boot,
// shutdown_game_script_extensions at shutdown after the script's shutdown. Nothing fails.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

class Allocator;
class LuaEnvironment;
class ThreadRegistry;

// Registrars of the tables the game keeps above the script library; the allocator is where their
// objects live.
struct GameExtensionRegistrars {
    void (*enemy_helper)(LuaEnvironment& environment, Allocator& allocator);
    void (*navmesh_mover_helper)(LuaEnvironment& environment, Allocator& allocator);
    void (*flocking_world)(LuaEnvironment& environment, Allocator& allocator);
    void (*simple_mover_world)(LuaEnvironment& environment, Allocator& allocator);
    void (*network_mac_addresses)(LuaEnvironment& environment);
    void (*navigation_grid)(LuaEnvironment& environment, Allocator& allocator);
};

// What the application hands the HTTP client and the hash table: the registry that starts the
// "http_requests" thread, and the settings root with "http_max_response_size" and "hmac_key"
// (both at its top level). The settings blob must outlive the environment.
struct GameExtensionServices {
    ThreadRegistry* thread_registry = nullptr;
    BinaryConfigValue settings;
};

// Script.new_table, new_array and new_map and the Sjson functions, then the registrars in the
// order Http and HttpRequest, enemy helper, navmesh mover helper, Hash and base64, flocking
// world, simple mover world, network MAC addresses, navigation grid. allocator is where the
// HTTP client's memory and the game's helper objects live.
void register_game_script_extensions(LuaEnvironment& environment, Allocator& allocator,
                                     const GameExtensionRegistrars& registrars,
                                     const GameExtensionServices& services = {});
// Ends the HTTP client.
void shutdown_game_script_extensions();

} // namespace korvalin
