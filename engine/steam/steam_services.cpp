#include "steam/steam_services.h"

#include "foundation/seam_trace.h"
#include "steam/cloud_script.h"
#include "steam/friends_script.h"
#include "steam/leaderboard_script.h"
#include "steam/stats_script.h"
#include "steam/steam.h"
#include "steam/steam_network_script.h"
#include "steam/steam_script.h"
#include "steam/voice_script.h"

namespace korvalin {

SteamServices& steam_services() {
    static SteamServices services;
    return services;
}

void steam_init(ThreadRegistry&, BinaryConfigValue settings, const char* data_directory) {
    seam_trace("steam_init");
    steam_services().steam = Steam::create(settings, data_directory);
}

void steam_update() {
    seam_trace("steam_update");
    if (Steam* steam = steam_services().steam)
        steam->update();
}

void steam_shutdown() {
    seam_trace("steam_shutdown");
    // What scripts left running uses the services: it goes first.
    release_steam_network_script_objects();
    Steam::destroy(steam_services().steam);
    steam_services().steam = nullptr;
}

void register_steam_script_api(LuaEnvironment& environment, Allocator& script_allocator,
                               NetworkScriptHost* network_host) {
    seam_trace("register_steam_script_api");
    register_steam_table(environment, steam_services().steam);
    // The objects these tables serve are not made yet.
    register_leaderboard_script_api(environment, nullptr);
    register_stats_script_api(environment, nullptr);
    register_cloud_script_api(environment, nullptr);
    register_steam_network_script_api(environment, network_host, script_allocator);
    register_friends_script_api(environment, nullptr);
    register_voice_script_api(environment, nullptr);
}

} // namespace korvalin
