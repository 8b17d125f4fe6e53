// Application: the one object that owns every engine service of the running program. init
// brings the services up in a fixed order, frame runs one frame of the whole engine, and
// shutdown takes the services down in the reverse order. Between frames the scripts create and
// release worlds and windows through it.
//
// Ownership: the application is itself the allocator "Application" (over the default allocator),
// from which it makes the game, the windows, the worlds and the start-up packages; long-lived
// services come from its "Application statics" allocator. It keeps references to the options
// record and the machine, which must outlive it.
//
// Threads: main thread only. The services it starts run their own threads ("file_queue", the
// pool's workers, "resource_loader", the renderer's and input's), which it stops in shutdown.
//
// Failure: init has no error results. A service that cannot start ends the process through the
// fatal path, and so does a settings file without "boot_script", without "render_config", or
// without "boot_package" (unless "autoload" is true), unpacked data without its database, or a
// start-up package missing from the data.
#pragma once

#include "application/application_options.h"
#include "application/application_services.h"
#include "application/game.h"
#include "application/machine.h"
#include "application/time_step_policy.h"
#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/fatal_error.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/script_data_store.h"
#include "foundation/stopwatch.h"
#include "foundation/text/id_hash.h"
#include "platform/window/window_layer.h"
#include "world/world.h"

namespace korvalin {

class ConfigValue;
class LuaEnvironment;
class Viewport;

// The stopwatches below the application (the network's ping timers) read the machine's counter,
// unpinned: they run on pool workers too, which must not be moved between processors.
class MachineTickSource final : public TickSource {
public:
    explicit MachineTickSource(Machine& machine) : machine_(machine) {}
    u64 ticks() override { return machine_.counter(0); }
    u64 ticks_per_second() override { return machine_.counter_frequency(); }

private:
    Machine& machine_;
};

class Application : public ProxyAllocator {
public:
    // Allocates nothing but the first block of the script data store.
    Application(ApplicationOptions& options, GameFactory game_factory,
                Machine& machine = real_machine());
    // Runs shutdown when init ran.
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // init, then frame until it returns false.
    void run();
    // Once; the game's boot runs last.
    void init();
    // One frame; false when the application is to end.
    bool frame();
    // Once, after init; the destructor calls it.
    void shutdown();

    // Worlds in creation order. environment is the calling script's.
    World* new_world(LuaEnvironment* environment, const WorldConfig& config);
    void release_world(World* world);
    // Every world left, newest first: the script game's end calls it before the packages its
    // scripts made go, for those units may still be using them; shutdown for any other game.
    void release_worlds();

    // Further windows: top-level (x, y -1 centre on that axis) or a child filling the parent;
    // connected to input and added to the renderer.
    Window* open_window(const char* title, i32 x, i32 y, i32 width, i32 height);
    Window* open_child_window(window::WindowHandle parent);
    // Any other window is taken from the renderer and input and destroyed; the main window is
    // only asked to close, which ends the frame loop.
    void close_window(Window* window);
    // The input manager's twelve listeners on the window's lists; nothing for a null window.
    void connect_input(Window* window);
    // Takes every entry of those twelve listeners off the window's lists.
    void disconnect_input(Window* window);
    // The render id kept for the window; 0 for a window that is not listed.
    u32 swap_chain_of_window(const Window* window) const;

    // Replaces the sound system with one built from the "orvella_master" resource of that name;
    // 0, or a master that is not loaded, leaves no sound system.
    void load_sound_master(IdHash64 name);
    void reload_sound_master() { load_sound_master(sound_master_id_); }

    // Null without a render configuration that has the template.
    Viewport* create_viewport(World* world, const char* template_name);
    void destroy_viewport(World* world, Viewport* viewport);
    void set_render_setting(const char* name, const char* value);

    // Kept for every bundle package opened later; handed to the unpacked data at once.
    void set_resource_property_preference_order(const IdHash64* ids, u32 count);
    // A package of the data, loaded and online when the call returns, appended to packages().
    ResourcePackage* load_start_up_package(IdHash64 name);
    // Unpacked data: a new part of package that lists the entries of the "package" resource of
    // that name, loaded for the call when it is not loaded already. False when the data has no
    // such resource; the part then stays empty.
    bool add_package_resource_part(ResourcePackage& package, IdHash64 name);
    // Bundle data: opens the bundle of that name and its patches into package. A bundle file
    // that is there but cannot be read ends the program through the fatal path, naming it.
    void open_package_bundles(ResourcePackage& package, IdHash64 name);

    void quit() { quit_ = true; }
    bool is_quitting() const { return quit_; }
    // In pumped mode, lets the next frame run in full.
    void request_step() { step_requested_ = true; }

    // Writes the user settings file; false when nothing was written (the cause is logged).
    bool save_user_settings();
    // Re-applies the display part of the user settings: the screen aspect ratio here, and the
    // main window's resolution, fullscreen, borderless and vsync through the renderer.
    void apply_user_settings();

    // The compiled settings' root; nil before init.
    BinaryConfigValue settings() const;
    ConfigValue* user_settings() { return user_settings_; }
    bool user_settings_load_error() const { return user_settings_load_error_; }
    ApplicationOptions& options() { return options_; }
    bool rendering_enabled() const { return options_.rendering; }
    const char* source_platform() const { return options_.source_platform.c_str(); }
    Allocator& statics() { return statics_; }

    // Every engine service, as far as start-up has made them.
    const ApplicationServices& services() const { return services_; }
    const Array<u64>& property_preference_order() const { return property_preference_order_; }
    const char* render_config_name() const { return render_config_name_; }

    const Array<Window*>& windows() const { return windows_; }
    const Array<u32>& window_render_ids() const { return window_render_ids_; }
    f32 aspect_ratio() const { return aspect_ratio_; }
    const Array<World*>& worlds() const { return worlds_; }
    // The physics values a new world starts from; the flags, names and surface are 0.
    const WorldConfig& world_defaults() const { return world_defaults_; }
    ScriptDataStore& script_data() { return script_data_; }

    TimeStepPolicy& time_step_policy() { return time_step_policy_; }
    f64 total_time() const { return total_time_; }
    f32 frame_time() const { return frame_time_; }
    f32 game_dt() const { return game_dt_; }
    u32 processor_count() const {
        return services_.processor_count ? *services_.processor_count : 0;
    }

private:
    // Destroys a service and forgets it.
    template <class T> static void stop(Allocator& allocator, T*& service) {
        delete_object(allocator, service);
        service = nullptr;
    }

    void load_user_settings();
    // The render configuration's name: in the source platform's block, else at the root.
    const char* render_config_setting() const;
    void check_required_settings();
    void start_crash_report();
    void start_thread_pool();
    void start_resource_system();
    void start_renderer();
    void start_input();
    void start_physics();
    void set_global_physics_properties_from_settings();
    void apply_error_levels();
    void load_render_config_package();
    void load_boot_packages();
    void unload_start_up_package(ResourcePackage*& package);
    Window* adopt_window(Window* window);
    void stop_input();
    void stop_resource_system();
    void pump_windows();
    // Seconds since tick by the counter; tick becomes now.
    f64 timer_elapsed_seconds(u64& tick);

    ProxyAllocator statics_;
    ProxyAllocator sound_resources_;
    ProxyAllocator unit_resources_;
    ApplicationOptions& options_;
    GameFactory game_factory_;
    Machine& machine_;
    MachineTickSource tick_source_;
    ApplicationServices services_;
    BinaryConfigBlob settings_;
    ConfigValue* user_settings_ = nullptr;
    bool user_settings_load_error_ = false;
    i32 fence_ = -1;
    Array<u32> window_render_ids_;
    f32 aspect_ratio_ = -1.0f;
    Array<Window*> windows_;
    bool quit_ = false;
    TimeStepPolicy time_step_policy_;
    u64 tick_ = 0;
    f64 total_time_ = 0.0;
    // KORVALIN_MEMORY_REPORT=SECONDS logs what the allocators hold every so many seconds of
    // frames (and at the start and end of the run); 0 for never.
    f64 memory_report_interval_ = 0.0;
    f64 next_memory_report_ = 0.0;
    f32 frame_time_ = 0.0f;
    f32 game_dt_ = 0.0f;
    Array<World*> worlds_;
    IdHash64 boot_package_id_;
    const char* render_config_name_ = nullptr;
    IdHash64 sound_master_id_;
    ScriptDataStore script_data_;
    bool step_requested_ = false;
    Array<u64> property_preference_order_;
    WorldConfig world_defaults_;
    // Processors the frame timer reads the counter on; 0 for any.
    u64 timer_affinity_mask_ = 0;
    bool initialized_ = false;
};

} // namespace korvalin
