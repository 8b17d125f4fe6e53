// The game's own script tables (scripting and data helpers, HTTP, hashes, the game's navigation
// and crowd helpers), registered before the engine's tables so that those extend them: Script
// gets new_table, new_array and new_map and Network gets mac_addresses here first.
//
// The navigation, crowd and network helpers belong to libraries above this one, so their
// registrars come in a table from the code that can see them (the script game); a null entry
// registers nothing.
//
// Called by the script game on the main thread: register_game_script_extensions during the boot,
// shutdown_game_script_extensions at shutdown after the script's shutdown. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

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

// Script.new_table, new_array and new_map and the Sjson functions, then the registrars in the
// order enemy helper, navmesh mover helper, flocking world, simple mover world, network MAC
// addresses, navigation grid.
void register_game_script_extensions(LuaEnvironment& environment, Application* application,
                                     Allocator& allocator,
                                     const GameExtensionRegistrars& registrars);
void shutdown_game_script_extensions();

} // namespace korvalin
