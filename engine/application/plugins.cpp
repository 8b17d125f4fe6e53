/*
 * Finds dynamic libraries in the plug-in folders, keeps those that hand over a plug-in table, and
 * passes engine events on to them. load_plugins derives the folders from the program path,
 * scan_plugin_folder filters each listing by file name, and load_plugin appends what it accepts to
 * a fixed table shared by the functions here. The hook functions walk the filled part of that
 * table, so plug-ins are called in the order they were loaded. unload_plugins empties it, after
 * which a hook call reaches no plug-in.
 */
#include "application/plugins.h"

#include "application/plugin_api.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/dynamic_library.h"
#include "resource/disk_file_system.h"

#include <cstring>

namespace korvalin {

namespace {

// api is what the library's export returned. Nothing here frees it, and it is used only while
// library stays loaded.
struct PluginModule {
    os::DynamicLibrary library;
    const PluginApi* api;
};

// Only the first module_count entries are live; what lies beyond them is never read.
PluginModule modules[max_plugins];
u32 module_count = 0;

// Exactly "so": neither an upper-case extension nor a versioned name ("x.so.1") is a candidate.
bool has_plugin_extension(const char* name) {
    // For "water.so" the last dot is at 5 and the text from 6 is compared; a name without a dot
    // gives a negative index and is refused.
    i32 dot = string_find_last(name, ".");
    return dot >= 0 && std::strcmp(name + dot + 1, "so") == 0;
}

} // namespace

void load_plugins() {
    Allocator& allocator = default_allocator();
    Array<String> folders(allocator);
    plugin_folders(os::program_path().c_str(), folders);
    for (const String& folder : folders)
        scan_plugin_folder(folder.c_str());
}

void plugin_folders(const char* program_path, Array<String>& out) {
    Allocator& allocator = out.allocator();
    // An empty directory part would turn the folder into one relative to the current directory,
    // and load whatever libraries lie there.
    String directory = path_directory(program_path, allocator);
    if (directory.empty())
        return;
    out.push_back(path_join(directory.c_str(), "plugins", allocator));

    // For a program in C:/game/binaries/win64, base is C:/game/binaries after this step and
    // C:/game after the next.
    String base = path_directory(directory.c_str(), allocator);
    if (!base.empty())
        base = path_directory(base.c_str(), allocator);
    if (base.empty())
        return;
    String folder = path_join(base.c_str(), "plugins", allocator);
    folder = path_join(folder.c_str(), "engine", allocator);
    out.push_back(path_join(folder.c_str(), "win64", allocator));
}

void scan_plugin_folder(const char* folder) {
    DiskFileSystem folder_system(folder);
    // The empty name stands for the folder itself, so a missing folder, or a plain file of that
    // name, ends the scan before any listing.
    if (!folder_system.exists("") || !folder_system.is_directory("").value)
        return;
    Allocator& allocator = default_allocator();
    Array<String> names(allocator);
    folder_system.list("", names);
    for (const String& name : names) {
        if (!has_plugin_extension(name.c_str()))
            continue;
        String path = path_join(folder, name.c_str(), allocator);
        if (is_plugin_name_accepted(path.c_str()))
            load_plugin(path.c_str());
    }
}

bool is_plugin_name_accepted(const char* path) {
    return !string_ends_with(path, "_debug.so") && !string_ends_with(path, "_dev.so");
}

void load_plugin(const char* path) {
    // Tested before the load, because loading a library already runs its initialisation code.
    if (module_count == max_plugins) {
        log_info("Application", "Plug-in %s not loaded: %u plug-ins are loaded already", path,
                 max_plugins);
        return;
    }
    os::DynamicLibrary library = os::load_dynamic_library(path);
    if (!library)
        return;
    auto get_plugin_api = reinterpret_cast<GetPluginApiFunction>(
        os::dynamic_library_symbol(library, get_plugin_api_name));
    // A missing export and a null table end the same way: the library is freed and no table entry
    // is used up.
    const PluginApi* api = get_plugin_api ? get_plugin_api(0) : nullptr;
    if (!api) {
        os::free_dynamic_library(library);
        return;
    }
    modules[module_count++] = {library, api};
}

void unload_plugins() {
    for (u32 i = 0; i < module_count; ++i)
        os::free_dynamic_library(modules[i].library);
    module_count = 0;
}

u32 loaded_plugin_count() {
    return module_count;
}

void plugins_resources_registered(ResourceManager& resources) {
    // Set before the loop, so that a hook can use the resource API at once.
    set_plugin_resource_manager(&resources);
    for (u32 i = 0; i < module_count; ++i) {
        if (modules[i].api->resources_registered)
            modules[i].api->resources_registered(get_engine_api);
    }
}

void plugins_script_booted(LuaEnvironment& environment) {
    set_plugin_lua_environment(&environment);
    for (u32 i = 0; i < module_count; ++i) {
        if (modules[i].api->script_booted)
            modules[i].api->script_booted(get_engine_api);
    }
}

void plugins_script_shutdown() {
    for (u32 i = 0; i < module_count; ++i) {
        if (modules[i].api->script_shutdown)
            modules[i].api->script_shutdown();
    }
    // Cleared only after the loop, because the shutdown hooks may still use the script API.
    set_plugin_lua_environment(nullptr);
}

} // namespace korvalin
