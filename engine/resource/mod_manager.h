// ModManager: the mods installed in the "mods" folder beside the game's data, scanned on the
// "ModManager" command thread and turned into resource packages for the Mod script table.
//
// A mod is one bundle file of any name in that folder. Its "mod" resource holds 16 bytes the
// engine passes over, then the description handed to scripts; each of its "package" resources is
// one package the mod offers, named by that resource's name. From bundles, a mod package's parts
// are the mod's own bundle for what it holds, then as few of the game's bundles (those named by
// 16 lower-case hexadecimal digits) as cover the rest, largest cover first; from the unpacked
// data directory it is one part loaded through the data source.
//
// Ownership: made by the application during the resource system's start-up from the allocator
// it gives, deleted through the virtual destructor on that allocator at shutdown. Everything the
// manager holds, and every package it hands out, comes from its "mod_manager" proxy over the
// default allocator; a package is the manager's until release_resource_package, and those still
// out when the manager goes are destroyed with it.
//
// Threads: every call belongs to the main thread. The scan runs on the command thread and builds
// its own lists, which update hands over to the manager once the scan is complete, so the main
// thread never reads what the scan is writing.
//
// Failure: without memory the create functions return null. A missing folder gives no mods (or
// no game bundles); a file that cannot be read as a bundle, or whose name does not fit a bundle's
// 31 bytes, is no mod and is logged; a damaged "package" resource is left out with a log. A mod
// package whose resources neither the mod nor any game bundle holds is logged and made of the
// parts that were found.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/types.h"

namespace korvalin {

class Allocator;
class ResourceManager;
class ResourcePackage;
class ThreadRegistry;

// A mod's description: the bytes after the first 16 of its "mod" resource.
struct ModInfo {
    const char* data;
    u32 size;
};

class ModManager {
public:
    // For a project that runs from bundles (the game's bundles lie in bundle_directory), and for
    // one that runs from the unpacked data; the mods lie in the directory's "mods" folder.
    static ModManager* create_for_bundles(Allocator& allocator, ThreadRegistry* registry,
                                          const char* bundle_directory);
    static ModManager* create_for_data(Allocator& allocator, ThreadRegistry* registry,
                                       const char* data_directory);

    ModManager() = default;
    virtual ~ModManager();
    ModManager(const ModManager&) = delete;
    ModManager& operator=(const ModManager&) = delete;

    // Drops every mod and starts a scan; false, changing nothing, while a scan runs.
    virtual bool start_scan() = 0;
    // Completes a finished scan; whether one still runs.
    virtual bool update() = 0;
    // 0 while scanning.
    virtual u32 mod_count() = 0;
    // Empty for an index at or past mod_count and for a "mod" resource shorter than 16 bytes.
    virtual ModInfo mod_info(u32 index) = 0;
    // A new package of the mod's package of that name; properties (most preferred first) may be
    // null. Null when the index is at or past mod_count, the mod offers no package of that name
    // or there is no memory.
    virtual ResourcePackage* resource_package(ResourceManager* manager,
                                              const Array<u64>* properties, u32 index,
                                              u64 package_name) = 0;
    // Destroys a package that resource_package made; null and any other package are ignored.
    virtual void release_resource_package(ResourcePackage* package) = 0;
    // Whether resource_package made the package and it is not released yet.
    virtual bool made(const ResourcePackage* package) = 0;
};

} // namespace korvalin
