#include "steam/steam_services.h"

#include "foundation/seam_trace.h"
#include "steam/cloud_script.h"
#include "steam/friends.h"
#include "steam/friends_script.h"
#include "steam/leaderboard_script.h"
#include "steam/stats_script.h"
#include "steam/steam.h"
#include "steam/steam_network_script.h"
#include "steam/steam_script.h"
#include "steam/steam_stats.h"
#include "steam/voice_script.h"

namespace korvalin {

SteamServices& steam_services() {
    static SteamServices services;
    return services;
}

void steam_init(ThreadRegistry&, BinaryConfigValue settings, const char* data_directory) {
    seam_trace("steam_init");
    SteamServices& services = steam_services();
    services.steam = Steam::create(settings, data_directory);
    if (!services.steam)
        return;
    services.stats = SteamStats::create(*services.steam);
    services.friends = Friends::create();
}

void steam_update() {
    seam_trace("steam_update");
    if (Steam* steam = steam_services().steam)
        steam->update();
}

void steam_shutdown() {
    seam_trace("steam_shutdown");
    SteamServices& services = steam_services();
    Friends::destroy(services.friends);
    services.friends = nullptr;
    SteamStats::destroy(services.stats);
    services.stats = nullptr;
    Steam::destroy(services.steam);
    services.steam = nullptr;
}

void register_steam_script_api(LuaEnvironment& environment, Allocator&) {
    seam_trace("register_steam_script_api");
    register_steam_table(environment, steam_services().steam);
    // The leaderboards, cloud and voice objects are not made yet.
    register_leaderboard_script_api(environment, nullptr);
    register_stats_script_api(environment, steam_services().stats);
    register_cloud_script_api(environment, nullptr);
    register_steam_network_script_api(environment);
    register_friends_script_api(environment, steam_services().friends);
    register_voice_script_api(environment, nullptr);
}

} // namespace korvalin
