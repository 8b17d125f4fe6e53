#include "script/game_script_extensions.h"

#include "foundation/seam_trace.h"
#include "script/utility/utility_tables.h"

namespace korvalin {

void register_game_script_extensions(LuaEnvironment& environment, Application*,
                                     Allocator& allocator,
                                     const GameExtensionRegistrars& registrars) {
    seam_trace("register_game_script_extensions");
    register_script_preallocation_functions(environment);
    register_sjson_table(environment);
    if (registrars.enemy_helper)
        registrars.enemy_helper(environment, allocator);
    if (registrars.navmesh_mover_helper)
        registrars.navmesh_mover_helper(environment, allocator);
    if (registrars.flocking_world)
        registrars.flocking_world(environment, allocator);
    if (registrars.simple_mover_world)
        registrars.simple_mover_world(environment, allocator);
    if (registrars.network_mac_addresses)
        registrars.network_mac_addresses(environment);
    if (registrars.navigation_grid)
        registrars.navigation_grid(environment, allocator);
}

void shutdown_game_script_extensions() {
    seam_trace("shutdown_game_script_extensions");
}

} // namespace korvalin
