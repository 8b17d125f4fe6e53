// The Application script table: the scripts' handle on the running program: platform and build
// facts, the settings' script data, creating, rendering and releasing worlds, resource packages,
// viewports, render settings and capabilities, the user settings, the time-step policy, a
// per-application data store, quitting, and the utilities of application_script_utilities.h.
// register_application_script_api fills it together with the Window table (window_script.h).
//
// Registered by the master registrar during the boot, on the main thread; the functions run on the
// main thread inside Lua calls and read the application and the package allocator that
// registration stores (script_objects.h). Arguments are taken as they come: a value of the wrong
// kind reads as nil, zero or no object, and a released world or package reads as no object.
// Script errors: a user-settings index below 1 or above 65536. Packages that Application.
// resource_package or Mod.resource_package made and the script did not release are destroyed by
// shutdown_application_script_api, so nothing outlives the game that made it. Registration also
// installs the application as the host of the ResourcePackage and Mod tables
// (script/resource_package_script.h) until that shutdown.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class CameraScriptHost;
class GuiScriptHost;
class Application;
class LuaEnvironment;
class NetworkScriptHost;
class OrvellaScriptHost;
class WorldScriptHost;

// The highest number a user-settings key path may use as an array index.
inline constexpr u32 max_user_setting_index = 65536;

// The Application and Window tables, in their order. Stores the application and the package
// allocator (the script allocator) for every bound function to read; resource packages and
// DynamicData copies come from that allocator.
void register_application_script_api(LuaEnvironment& environment, Application& application,
                                     Allocator& package_allocator);
// What the World table reads of the application registered last.
const WorldScriptHost& application_world_script_host();
// What the Camera table reads of the application registered last: its back-buffer size.
const CameraScriptHost& application_camera_script_host();
// What the Gui table reads of the application registered last: its output sizes and screen aspect.
const GuiScriptHost& application_gui_script_host();
// What the Orvella table reaches of the application registered last: its current sound system,
// resource manager and load_sound_master.
OrvellaScriptHost& application_orvella_script_host();
// What the network tables reach of the application registered last: its Network, resource
// manager, settings, job dispatcher and worlds.
NetworkScriptHost& application_network_script_host();
// Destroys the packages the scripts still hold and clears their userdata; after the application's
// worlds are released (their units may be using those packages) and before the environment and
// the package allocator go. Afterwards Application.resource_package makes nothing.
void shutdown_application_script_api();
// Units outlive their package: a package unloaded (ResourcePackage.unload) or released
// (Application.release_resource_package) while live units of a world were made from its unit
// resources, or live levels from its level resources, waits with a log line that names it. Each
// frame this unloads (and frees, if released) those whose units and levels are gone.
void unload_packages_no_longer_used();

} // namespace korvalin
