/*
 * Fills the script environment in one fixed order: the data helpers, HTTP, hashes and whichever
 * registrars the caller supplied. The hash API gets the signing key from the settings, or null
 * when there is none, and the HTTP API is the one part that needs ending again.
 */
#include "script/game_script_extensions.h"

#include "script/http_client.h"
#include "script/utility/hash_tables.h"
#include "script/utility/utility_tables.h"

namespace korvalin {

void register_game_script_extensions(LuaEnvironment& environment, Allocator& allocator,
                                     const GameExtensionRegistrars& registrars,
                                     const GameExtensionServices& services) {
    register_script_preallocation_functions(environment);
    register_sjson_table(environment);
    // The HTTP API reports no failure to this caller: when its client cannot start, its tables are
    // missing and the registrars below still run.
    if (services.thread_registry)
        register_http_script_api(environment, *services.thread_registry, services.settings,
                                 allocator);
    if (registrars.enemy_helper)
        registrars.enemy_helper(environment, allocator);
    if (registrars.navmesh_mover_helper)
        registrars.navmesh_mover_helper(environment, allocator);
    // An empty key is no key: the one-argument form then refuses rather than sign with nothing.
    const char* hmac_key = services.settings.get("hmac_key").to_string(nullptr);
    register_hash_script_api(environment, hmac_key && *hmac_key ? hmac_key : nullptr);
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
    // Harmless when no HTTP client was started: http_shutdown returns at once while its user count
    // is 0.
    http_shutdown();
}

} // namespace korvalin
