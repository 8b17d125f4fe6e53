// The game's steering and crowd script tables: EnemyHelper, NavmeshMoverHelper, FlockingWorld,
// SimpleMoverWorld and NavigationGrid.
//
// Registered by the game's script extensions, before the engine's tables, on the main thread;
// their objects come from the allocator given, which must outlive the tables' use. Nothing fails:
// wrong arguments raise Lua errors naming the function.
#pragma once

namespace korvalin {

class Allocator;
class LuaEnvironment;

void register_enemy_helper_script_api(LuaEnvironment& environment, Allocator& allocator);
void register_navmesh_mover_helper_script_api(LuaEnvironment& environment, Allocator& allocator);
void register_flocking_world_script_api(LuaEnvironment& environment, Allocator& allocator);
void register_simple_mover_world_script_api(LuaEnvironment& environment, Allocator& allocator);
void register_navigation_grid_script_api(LuaEnvironment& environment, Allocator& allocator);

} // namespace korvalin
