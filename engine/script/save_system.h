// The save system: named save files in the settings' save directory, loaded and written on the
// "save_system" command thread and completed once a frame on the main thread.
//
// One process-wide instance, made by save_system_init during the application's start-up (after
// the network, before the script boot) and destroyed by save_system_destroy at shutdown; all
// three calls on the main thread. Without a "save_dir" in the settings' "win32" block there is no
// save system, and save_system_update does nothing.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

class ThreadRegistry;

// Stands in until the save system is built: there is none, so every call does nothing.
void save_system_init(ThreadRegistry& registry, BinaryConfigValue settings);
void save_system_update();
void save_system_destroy();

} // namespace korvalin
