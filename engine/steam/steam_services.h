// The platform services' start-up, per-frame and shutdown hooks, driven by the script game, the
// objects they keep, and the registration of their script tables.
//
// Main thread only: steam_init during the application's start-up (unless the settings turn the
// services off), register_steam_script_api while the script tables are registered, steam_update
// once a frame before the script's update, steam_shutdown after the script's shutdown. Nothing
// is reported: services that cannot start (no hub named) stay absent, the hooks skip what is
// absent and the Steam table stays empty.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

class Allocator;
class Friends;
class LuaEnvironment;
class NetworkScriptHost;
class Steam;
class SteamCloud;
class SteamLeaderboards;
class SteamStats;
class SteamVoip;
class ThreadRegistry;

// The service objects of the run, null until steam_init made them and again after
// steam_shutdown. The voice chat is made also when Steam did not start (its tables then have no
// backend to talk over).
struct SteamServices {
    Steam* steam = nullptr;
    // Only while cloud storage is on for the app.
    SteamCloud* cloud = nullptr;
    // Null when stats are unavailable: the leaderboards and the stats tables are off then.
    SteamStats* stats = nullptr;
    // Made with the stats object it depends on, and destroyed before it.
    SteamLeaderboards* leaderboards = nullptr;
    Friends* friends = nullptr;
    SteamVoip* voip = nullptr;
};

SteamServices& steam_services();

// data_directory: the application options' data directory, where the controller configuration
// is looked for. The thread registry starts the cloud's command thread.
void steam_init(ThreadRegistry& registry, BinaryConfigValue settings, const char* data_directory);
void steam_update();
void steam_shutdown();
// Registers the Steam table, then the later tables in their order: leaderboards, stats and
// achievements, cloud, the network's Steam functions, friends and presence, voice. network_host
// is what the network's Steam functions reach of the program (null: they are not installed, and
// the voice tables have no backend).
void register_steam_script_api(LuaEnvironment& environment, Allocator& script_allocator,
                               NetworkScriptHost* network_host);

} // namespace korvalin
