// The FlockVisualizer script table: scripts draw the agents of a flock as a crowd of animated
// units through it.
//
// Registered by the script game during its boot, on the main thread, after the engine's tables.
// Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;
class ScriptGame;

// Stands in until the game's navigation and crowd code is built: nothing is registered.
void register_flock_visualizer_script_api(LuaEnvironment& environment, ScriptGame& game);

} // namespace korvalin
