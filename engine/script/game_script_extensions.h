// The game's own script tables (scripting and data helpers, HTTP, hashes, the game's navigation
// and crowd helpers), registered before the engine's tables so that those extend them.
//
// Called by the script game on the main thread: register_game_script_extensions during the boot,
// shutdown_game_script_extensions at shutdown after the script's shutdown. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// Stands in until the game's script tables are built: nothing is registered.
void register_game_script_extensions(LuaEnvironment& environment, Application* application,
                                     Allocator& allocator);
void shutdown_game_script_extensions();

} // namespace korvalin
