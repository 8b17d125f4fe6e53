// ModManager: the mods installed in the "mods" folder beside the game's data, scanned on the
// "ModManager" command thread and turned into resource packages for the Mod script table.
//
// Made by the application during the resource system's start-up from the allocator it gives,
// deleted through the virtual destructor on that allocator at shutdown; main thread only.
// Failure: without memory the create functions return null.
#pragma once

namespace korvalin {

class Allocator;
class ThreadRegistry;

// Stands in until the mod manager is built: a manager that finds no mods.
class ModManager {
public:
    // For a project that runs from bundles, and for one that runs from the unpacked data.
    static ModManager* create_for_bundles(Allocator& allocator, ThreadRegistry* registry,
                                          const char* bundle_directory);
    static ModManager* create_for_data(Allocator& allocator, ThreadRegistry* registry,
                                       const char* data_directory);

    ModManager() = default;
    virtual ~ModManager();
    ModManager(const ModManager&) = delete;
    ModManager& operator=(const ModManager&) = delete;
};

} // namespace korvalin
