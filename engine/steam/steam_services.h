// The platform services' start-up, per-frame and shutdown hooks, driven by the script game, and
// the registration of their script tables.
//
// Main thread only: steam_init during the application's start-up (unless the settings turn the
// services off), register_steam_script_api while the script tables are registered, steam_update
// once a frame before the script's update, steam_shutdown after the script's shutdown. Nothing
// is reported: services that cannot start stay absent, and the hooks skip what is absent.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;
class ThreadRegistry;
struct ApplicationOptions;

// Stands in until the platform services are built: no services start, and the tables stay
// empty.
void steam_init(ThreadRegistry& registry, BinaryConfigValue settings,
                const ApplicationOptions& options);
void steam_update();
void steam_shutdown();
void register_steam_script_api(LuaEnvironment& environment, Application* application,
                               Allocator& script_allocator);

} // namespace korvalin
