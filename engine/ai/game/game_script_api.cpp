#include "ai/game/game_script_api.h"

namespace korvalin {

void register_enemy_helper_script_api(LuaEnvironment&, Allocator&) {}

void register_navmesh_mover_helper_script_api(LuaEnvironment&, Allocator&) {}

void register_flocking_world_script_api(LuaEnvironment&, Allocator&) {}

void register_simple_mover_world_script_api(LuaEnvironment&, Allocator&) {}

void register_navigation_grid_script_api(LuaEnvironment&, Allocator&) {}

} // namespace korvalin
