/*
 * Defines two registration functions that do nothing when called.
 */
#include "ai/game/game_script_api.h"

namespace korvalin {

void register_enemy_helper_script_api(LuaEnvironment&, Allocator&) {}

void register_navmesh_mover_helper_script_api(LuaEnvironment&, Allocator&) {}

} // namespace korvalin
