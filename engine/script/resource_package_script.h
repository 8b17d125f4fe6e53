// The ResourcePackage and Mod script tables. ResourcePackage drives the packages scripts get from
// Application.resource_package or Mod.resource_package (load, flush, unload, progress); Mod scans
// the mods, reads their descriptions, hands out their packages, and sets the switches that limit
// what the flow graphs of mods may do from script (FLOW_SCRIPT_NODES_ENABLED and
// FLOW_CUSTOM_SCRIPT_TABLES, at most 16 table names; an empty list allows every table).
//
// The tables reach the application's resource manager, mod manager, property list and list of
// handed-out packages through the host that the application installs; both sit in the script
// library, below the application, so the host is an interface. A package reaches Lua as the one
// full userdata of its "ResourcePackage" kind (script/script_objects.h), trusted only while it is
// in the host's list.
//
// Main thread only, like the Lua state. A wrong argument (no package, a mod index that the last
// finished scan does not have, a name that is not a string) raises a Lua error naming the
// function; so does any call while no host is installed. Mod.resource_package of a package the
// mod does not offer gives nil; releasing a package that Mod.resource_package did not make, or
// made and already released, does nothing. Mod packages the scripts still hold when the game
// ends are released by release_script_mod_packages.
#pragma once

#include "foundation/containers/array.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;
class ModManager;
class ResourceManager;
class ResourcePackage;

namespace script_object_kind {
inline constexpr const char* resource_package = "ResourcePackage";
} // namespace script_object_kind

// What the tables use of the application; it outlives every call made while it is installed.
class PackageScriptHost {
public:
    virtual ~PackageScriptHost() = default;
    virtual ResourceManager* resource_manager() = 0;
    // Null when the application has none.
    virtual ModManager* mod_manager() = 0;
    // Property ids, most preferred first.
    virtual const Array<u64>& property_order() = 0;
    // Every package handed out to scripts, from either table.
    virtual Array<ResourcePackage*>& packages() = 0;
    // Loads the package; an unload still waiting for its units is called off.
    virtual void load(ResourcePackage& package) = 0;
    // Unloads the package, or, while live units use its resources, once they are gone.
    virtual void unload(ResourcePackage& package) = 0;
};

// Null uninstalls.
void set_package_script_host(PackageScriptHost* host);

void register_resource_package_table(LuaEnvironment& environment);
void register_mod_table(LuaEnvironment& environment);

// Releases every package Mod.resource_package made that the scripts did not release, removes it
// from the host's list and clears its userdata; before the environment closes.
void release_script_mod_packages(lua_State* L);

} // namespace korvalin
