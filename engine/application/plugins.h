// Plug-in modules: dynamic libraries in the program's plug-in folders, each exporting
// get_plugin_api, whose hooks the engine calls with get_engine_api at three moments of its life.
//
// The module table is process-wide and main thread only. load_plugins runs first in application
// start-up and unload_plugins last in shutdown; the resource-type registration calls
// plugins_resources_registered as its last step, the script game's boot calls
// plugins_script_booted between registering the script tables and requiring the boot script, and
// its destruction calls plugins_script_shutdown after the script's shutdown, before the Lua state
// closes.
//
// Failure: a library that cannot be loaded, lacks the export or returns no table is left out
// without a message, as is a missing or empty folder. The table holds max_plugins libraries; one
// more is refused with a log line and not loaded at all.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/text/string.h"

namespace korvalin {

class LuaEnvironment;
class ResourceManager;

inline constexpr u32 max_plugins = 128;

// Scans the folders of plugin_folders for the running program.
void load_plugins();
// Appends the plug-in folders of the program at program_path, in scan order: "plugins" beside
// the program, then "plugins\engine\win64" two levels above the program's directory. A folder
// whose base directory does not exist in the path (the program sits too near the root) is left
// out rather than looked up from the current directory.
void plugin_folders(const char* program_path, Array<String>& out);
// Loads every accepted library of an existing folder, in listing order. A candidate's extension
// (the text after its last '.') is exactly "so".
void scan_plugin_folder(const char* folder);
// False for a debug or development build of a plug-in: a path ending "_debug.so" or "_dev.so".
bool is_plugin_name_accepted(const char* path);
// Loads the library and keeps it when get_plugin_api(0) gives a table; otherwise frees it.
void load_plugin(const char* path);
// Frees every library in load order; calls no hook.
void unload_plugins();
u32 loaded_plugin_count();

// The hooks. Each calls its slot of every table in load order and skips null slots.
// Makes resources the context of the resource API, then calls the resource hooks.
void plugins_resources_registered(ResourceManager& resources);
// Makes environment the context of the script API, then calls the script-boot hooks.
void plugins_script_booted(LuaEnvironment& environment);
// Calls the script-shutdown hooks, then clears the script API's environment.
void plugins_script_shutdown();

} // namespace korvalin
