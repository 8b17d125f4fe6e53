// ApplicationServices: the engine services of the running program, one pointer each, in the order
// start-up makes them; shutdown takes them down in about the reverse order and leaves each null.
//
// Filled and emptied by the Application only, on the main thread; everyone else reads it through
// Application::services(). A member is null before its service starts, after it stops, and for a
// service the run does without (the main window with rendering off, a bundle file system for
// unpacked data and the data source for bundles, a sound system without a loaded master).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/fatal_error.h"

namespace korvalin {

class DiskFileSystem;
class ExplodedDatabaseFileSystem;
class Game;
class InputManager;
class JobDispatcher;
class ModManager;
class Network;
class PackageOpenHook;
class PhysicsSdk;
class RenderInterface;
class ResourceLoader;
class ResourceManager;
class ResourcePackage;
class SoundSystem;
class ThreadPool;
class ThreadRegistry;
class Window;

struct ApplicationServices {
    ThreadRegistry* thread_registry = nullptr;
    // The number of processors, asked of the machine once (processor_count).
    u32* processor_count = nullptr;
    ThreadPool* thread_pool = nullptr;
    JobDispatcher* job_dispatcher = nullptr;
    ExplodedDatabaseFileSystem* data_source = nullptr;
    DiskFileSystem* bundle_file_system = nullptr;
    ResourceLoader* resource_loader = nullptr;
    ResourceManager* resource_manager = nullptr;
    // Every package the application holds: the start-up ones, then those the scripts load.
    Array<ResourcePackage*>* packages = nullptr;
    ModManager* mod_manager = nullptr;
    PackageOpenHook* bundle_notifier = nullptr;
    Window* main_window = nullptr;
    Game* game = nullptr;
    RenderInterface* render_interface = nullptr;
    InputManager* input = nullptr;
    ResourcePackage* render_config_package = nullptr;
    PhysicsSdk* physics_sdk = nullptr;
    ResourcePackage* fallback_package = nullptr;
    ResourcePackage* boot_package = nullptr;
    // The sound device name handed to the sound system and every world: the empty text.
    char* sound_device_name = nullptr;
    SoundSystem* sound_system = nullptr;
    Network* network = nullptr;
};

// Start-up cannot go on without a service: one that got no memory ends the process.
template <class T> T* started(T* service, const char* what) {
    if (!service)
        show_fatal_error("Out of memory while starting %s.", what);
    return service;
}

} // namespace korvalin
