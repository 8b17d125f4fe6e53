/*
 * Brings up the Steam service objects, runs them once a frame and takes them down again, keeping
 * their pointers in one static SteamServices. Start-up follows the dependencies: stats need Steam,
 * leaderboards need both, and the voice chat is made whether or not Steam started. Shutdown goes
 * the reverse way, after the script's network objects.
 */
#include "steam/steam_services.h"

#include "foundation/memory/memory_globals.h"
#include "steam/cloud_script.h"
#include "steam/friends.h"
#include "steam/friends_script.h"
#include "steam/leaderboard_script.h"
#include "steam/stats_script.h"
#include "steam/steam.h"
#include "steam/steam_cloud.h"
#include "steam/steam_leaderboards.h"
#include "steam/steam_network_script.h"
#include "steam/steam_script.h"
#include "steam/steam_stats.h"
#include "steam/steam_voip.h"
#include "steam/voice_script.h"

namespace korvalin {

SteamServices& steam_services() {
    static SteamServices services;
    return services;
}

void steam_init(ThreadRegistry& registry, BinaryConfigValue settings, const char* data_directory) {
    SteamServices& services = steam_services();
    services.steam = Steam::create(settings, data_directory);
    if (services.steam) {
        SteamCloud::create(registry);
        services.stats = SteamStats::create(*services.steam);
        // Leaderboards are built on the stats object, so without stats they are not tried and stay
        // null.
        if (services.stats)
            services.leaderboards = SteamLeaderboards::create(services.steam, services.stats);
        services.friends = Friends::create();
    }
    // The first allocator holds the object itself, the second becomes the parent of its own;
    // steam_shutdown has to delete from the same one.
    services.voip = make_object<SteamVoip>(default_allocator(), default_allocator());
}

void steam_update() {
    if (Steam* steam = steam_services().steam)
        steam->update();
    if (SteamCloud* cloud = steam_services().cloud)
        cloud->update();
}

void steam_shutdown() {
    // What scripts left running uses the services: it goes first.
    release_steam_network_script_objects();
    SteamServices& services = steam_services();
    delete_object(default_allocator(), services.voip);
    services.voip = nullptr;
    Friends::destroy(services.friends);
    services.friends = nullptr;
    SteamLeaderboards::destroy(services.leaderboards);
    services.leaderboards = nullptr;
    SteamStats::destroy(services.stats);
    services.stats = nullptr;
    SteamCloud::destroy();
    // Steam goes last: the stats object holds a pointer to it and reads its game id in the
    // callback handlers.
    Steam::destroy(services.steam);
    services.steam = nullptr;
}

void register_steam_script_api(LuaEnvironment& environment, Allocator& script_allocator,
                               NetworkScriptHost* network_host) {
    // The pointers are passed on as they stand, so steam_init has to run first for the tables to
    // reach the services.
    register_steam_table(environment, steam_services().steam);
    register_leaderboard_script_api(environment, steam_services().leaderboards);
    register_stats_script_api(environment, steam_services().stats);
    register_cloud_script_api(environment, steam_services().cloud);
    register_steam_network_script_api(environment, network_host, script_allocator);
    register_friends_script_api(environment, steam_services().friends);
    register_voice_script_api(environment, steam_services().voip, network_host);
}

} // namespace korvalin
