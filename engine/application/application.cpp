/*
 * Starts the engine's services in the order they depend on each other, holds them with the windows
 * and worlds, and takes them down again. init goes from settings through threads, resources,
 * window, renderer, input, physics and packages to the game's own init; shutdown begins with the
 * game and the worlds and ends with settings, threads and process-wide hooks. Windows and their
 * renderer ids sit in two arrays matched by index, so code that adds or removes a window must
 * change both. Worlds are listed too, so that a change of sound master can silence them first.
 */
#include "application/application.h"

#include "ai/level_navigation.h"
#include "ai/world_navigation.h"
#include "application/display_settings.h"
#include "application/path_variables.h"
#include "application/physx_settings.h"
#include "application/plugins.h"
#include "application/settings.h"
#include "application/system_information.h"
#include "application/user_settings.h"
#include "application/win32/system_keys.h"
#include "application/win32/window.h"
#include "foundation/config/config_value.h"
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/math/half_float.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_report.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "input/input_manager.h"
#include "input/pad_library.h"
#include "network/network.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"
#include "renderer/core/render_globals.h"
#include "renderer/render_interface.h"
#include "resource/crash_report.h"
#include "resource/dlc_list.h"
#include "resource/file_queue.h"
#include "resource/resource_manager.h"
#include "script/save_system.h"
#include "sound/orvella_project.h"
#include "sound/orvella_sound_system.h"
#include "sound/orvella_world.h"
#include "steam/crash_handlers.h"
#include "world/unit_resource.h"
#include "world/world_flow_nodes.h"

#include <cstdlib>

namespace korvalin {

namespace {

// Connects (or takes off every entry of) one of the input manager's listeners.
template <class List>
void attach(List& list, InputManager* input, typename List::Function function, bool connect) {
    if (connect) {
        list.add(input, function);
        return;
    }
    // Repeats until a pass removes nothing, so duplicates go however many remove takes at a time:
    // with sizes 5, 4, 3, 3 the equal pair ends it.
    u32 before;
    do {
        before = list.size();
        list.remove(input, function);
    } while (list.size() < before);
}

// Connecting and disconnecting share this one list, so what is attached is also what is taken off.
// A change of either activation or focus calls reset_all.
void attach_input(WindowListeners& lists, InputManager* input, bool connect) {
    attach(lists.character, input, &InputManager::on_keystroke, connect);
    attach(lists.key_down, input, &InputManager::on_key, connect);
    attach(lists.key_up, input, &InputManager::on_key_state, connect);
    attach(lists.button_down, input, &InputManager::on_mouse_button_down, connect);
    attach(lists.button_up, input, &InputManager::on_mouse_button_up, connect);
    attach(lists.wheel, input, &InputManager::on_mouse_wheel, connect);
    attach(lists.raw_motion, input, &InputManager::on_mouse_move, connect);
    attach(lists.cursor_position, input, &InputManager::on_mouse_position, connect);
    attach(lists.activation, input, &InputManager::reset_all, connect);
    attach(lists.focus, input, &InputManager::reset_all, connect);
    attach(lists.pen_pressure, input, &InputManager::on_pen_pressure, connect);
    attach(lists.pen_proximity, input, &InputManager::on_pen_connected, connect);
}

// Takes out the first match and returns at once, since the erase upsets the loop over the array.
template <class T> void remove_value(Array<T>& array, T value) {
    for (T& held : array) {
        if (held == value) {
            array.erase(&held);
            return;
        }
    }
}

// The renderer makes its device through the application's machine, so that tests can hand it one.
RenderDevice* make_machine_render_device(void* machine, Allocator& allocator, JobDispatcher* jobs) {
    return static_cast<Machine*>(machine)->make_render_device(allocator, jobs);
}

} // namespace

// The ProxyAllocator base is built before the members, so members may take *this as their
// allocator. The services are not made here but in init.
Application::Application(ApplicationOptions& options, GameFactory game_factory, Machine& machine)
    : ProxyAllocator("Application", default_allocator()),
      statics_("Application statics", static_allocator()),
      sound_resources_("sound resources", default_allocator()),
      unit_resources_("unit resources", default_allocator()), options_(options),
      game_factory_(game_factory), machine_(machine), tick_source_(machine),
      window_render_ids_(*this), windows_(*this),
      worlds_(default_allocator()), script_data_(*this), property_preference_order_(*this) {
    // The scripts' data starts as an empty root chain.
    u32 root = script_data_.allocate(8);
    if (root != BlockBuffer::no_block) {
        script_data_.write_word(root, -1);
        script_data_.write_word(root + 4, -1);
    }
}

Application::~Application() {
    shutdown();
}

// Gives an empty value before the blob is loaded and after shutdown frees it.
BinaryConfigValue Application::settings() const {
    return settings_.data ? BinaryConfigValue::root(settings_.data) : BinaryConfigValue{};
}

void Application::init() {
    // Set before anything starts, so that shutdown also undoes a start that did not finish.
    initialized_ = true;
    set_engine_running(true);
    set_tick_source(&tick_source_);
    set_fatal_error_presenter(&present_fatal_error);
    install_level_navigation();
    install_world_navigation();
    install_world_flow_nodes();
    load_plugins();
    os::initialize_com();
    create_thread_allocator();
    services_.thread_registry =
        started(make_object<ThreadRegistry>(statics_, "main"), "the threads");
    set_thread_registry(services_.thread_registry);
    create_file_queue(statics_, *services_.thread_registry);
    load_user_settings();
    check_required_settings();
    set_crash_dump_build_number(u32(settings().get("build").to_int(0)));
    start_crash_report();
    DlcList::create(services_.thread_registry, options_.data_source_directory());

    BinaryConfigValue platform = settings().get("win32");
    // The mask is read before the first counter reading because counter takes it.
    timer_affinity_mask_ = u32(platform.get("query_performance_counter_affinity_mask").to_int(0));
    tick_ = machine_.counter(timer_affinity_mask_);
    total_time_ = 0.0;
    frame_time_ = 0.0f;
    game_dt_ = 0.0f;

    services_.processor_count = started(make_object<u32>(statics_, 0u), "the processor count");
    start_thread_pool();
    start_resource_system();
    // Without rendering no main window is opened, so start_input and shutdown test the pointer
    // before using it.
    if (options_.rendering) {
        services_.main_window = open_main_window(*this, options_, settings(), *user_settings_);
        windows_.push_back(services_.main_window);
    }
    create_half_float_table();
    // The game is made before the renderer and input exist, so neither its construction nor setup
    // can use them; that work belongs in its init, which runs once the services stand.
    services_.game = started(game_factory_(*this, *this), "the game");
    if (settings().get("steam").get("enabled").to_bool(true))
        services_.game->setup();
    start_renderer();
    apply_error_levels();
    start_input();
    load_render_config_package();
    // With rendering, this id lines up with the main window pushed into windows_ earlier: both sit
    // at index 0.
    window_render_ids_.push_back(register_main_window(
        *services_.render_interface, services_.main_window, settings(), *user_settings_));
    start_physics();
    load_boot_packages();
    // Looks the properties up in the resource manager, so it has to follow the loading of the boot
    // packages.
    set_global_physics_properties_from_settings();

    services_.sound_device_name =
        started(make_object<char>(statics_, '\0'), "the sound device name");
    const char* master = settings().get("orvella").to_string("");
    // Needs the device name made above and, like the physics properties, a resource that must be
    // loaded by now.
    load_sound_master(IdHash64(master));
    services_.network = started(make_object<Network>(statics_, settings()), "the network");
    save_system_init(*services_.thread_registry, settings(),
                     [](String& path) { expand_path_variables(path); });
    services_.game->init();
    log_info("Application", "Started; running frames.");
    if (const char* interval = std::getenv("KORVALIN_MEMORY_REPORT")) {
        memory_report_interval_ = std::strtod(interval, nullptr);
        // Written as a negated test so that NaN becomes 0 as well. Text that is no number reads as
        // 0 and also turns the reports off; 30 sets the first one for 30.
        if (!(memory_report_interval_ > 0.0))
            memory_report_interval_ = 0.0;
        next_memory_report_ = memory_report_interval_;
    }
    if (memory_report_interval_ > 0.0)
        log_memory_report("start");
}

void Application::load_user_settings() {
    LoadedSettings loaded = load_settings(options_, statics_);
    settings_ = loaded.blob;
    boot_package_id_ = loaded.boot_package_id;
    user_settings_ =
        started(make_object<ConfigValue>(default_allocator(), default_allocator()), "settings");
    user_settings_load_error_ = korvalin::load_user_settings(settings(), *user_settings_);
}

bool Application::save_user_settings() {
    // The qualifier reaches the free function, which the member of the same name hides.
    return korvalin::save_user_settings(settings(), *user_settings_);
}

// The platform's own block wins over the root; null when neither names a configuration.
const char* Application::render_config_setting() const {
    const char* name = settings().get(source_platform()).get("render_config").to_string(nullptr);
    return name ? name : settings().get("render_config").to_string(nullptr);
}

void Application::check_required_settings() {
    // Without these start-up would run on into a state it cannot leave with a useful message.
    const char* file = options_.ini_file.c_str();
    if (!settings().get("boot_script").to_string(nullptr))
        show_fatal_error("Settings file '%s': \"boot_script\" must name the script the game "
                         "boots from.",
                         file);
    if (!render_config_setting())
        show_fatal_error("Settings file '%s': \"render_config\" must name the render "
                         "configuration, in the \"%s\" block or at the root.",
                         file, source_platform());
    if (boot_package_id_.id == 0 && !settings().get("autoload").to_bool(false))
        show_fatal_error("Settings file '%s': \"boot_package\" must name the package the game "
                         "boots from.",
                         file);
}

void Application::start_crash_report() {
    String path(*this, settings().get("win32").get("crash_report").to_string(""));
    expand_path_variables(path);
    // Tested after the expansion, so a path whose variables expand to nothing gives no report,
    // like one that is not set.
    if (!path.empty())
        crash_report_create(path.c_str(), system_info());
}

void Application::start_thread_pool() {
    // With 8 processors the pool gets 6 workers, with 4 it gets 2, with 3 or fewer it gets 1.
    u32 processors = korvalin::processor_count(*services_.processor_count, machine_);
    // Two processors are left to the main and render threads.
    u32 workers = processors > 3 ? processors - 2 : 1;
    services_.thread_pool = started(
        make_object<ThreadPool>(statics_, workers, services_.thread_registry), "the thread pool");
    // Makes the thread that runs init known to the pool beside its workers.
    services_.thread_pool->register_current_thread(os::current_thread_id());
    services_.job_dispatcher =
        started(make_object<JobDispatcher>(statics_, *services_.thread_pool), "the jobs");
}

// Gathers what the renderer needs, so threads, jobs, resources and settings must already be up.
void Application::start_renderer() {
    RenderServices render;
    render.rendering_enabled = options_.rendering;
    render.jobs = services_.job_dispatcher;
    render.resources = services_.resource_manager;
    render.threads = services_.thread_registry;
    const char* render_config = render_config_setting();
    render.render_config_name = render_config ? render_config : "";
    // The renderer is given the address, not the number, because apply_user_settings later changes
    // the ratio in place. The first value is set below, before the renderer starts.
    render.aspect_ratio = &aspect_ratio_;
    render.make_device = make_machine_render_device;
    render.make_device_user = &machine_;
    render.find_unit_mesh = find_unit_resource_mesh;
    render.settings = settings();
    render.user_settings = user_settings_;
    aspect_ratio_ = screen_aspect_ratio(settings(), *user_settings_);
    services_.render_interface = korvalin::start_renderer(render, statics_, *services_.thread_pool,
                                                          settings(), *user_settings_);
}

void Application::apply_user_settings() {
    aspect_ratio_ = screen_aspect_ratio(settings(), *user_settings_);
    services_.render_interface->apply_renderer_settings(
        window_render_ids_.empty() ? 0 : window_render_ids_[0],
        display_choice(services_.main_window, settings(), *user_settings_));
}

void Application::start_input() {
    start_pad_library();
    BinaryConfigValue settings = this->settings().get("win32").get("input");
    // An entry of another kind, or none, counts as an empty set of input settings.
    if (settings.kind() != BinaryConfigKind::object)
        settings = {};
    services_.input =
        started(make_object<InputManager>(statics_, settings, *services_.thread_registry), "input");
    // Must follow the creation of the manager: connect_input does nothing while there is none.
    connect_input(services_.main_window);
    if (services_.main_window)
        services_.input->resize_simulated_touch_panel(f32(services_.main_window->width()),
                                                      f32(services_.main_window->height()));
}

void Application::start_physics() {
    PhysxSettings physx;
    read_physx_settings(settings(), physx, world_defaults_);
    services_.physics_sdk = started(make_object<PhysicsSdk>(statics_, physx), "physics");
    if (services_.physics_sdk)
        services_.physics_sdk->set_debug_switches(read_physics_debug_switches(settings()));
}

void Application::set_global_physics_properties_from_settings() {
    const char* name = settings().get("physics_properties").to_string("global");
    void* properties =
        services_.resource_manager->get(IdHash64("physics_properties").id, IdHash64(name).id);
    // Worlds read the global properties as they are: a name the data lacks gives none.
    if (!resource_present(properties)) {
        log_info("Application", "The physics properties '%s' are not loaded; there are none.",
                 name);
        properties = nullptr;
    }
    set_global_physics_properties(static_cast<PhysicsProperties*>(properties));
}

// Each object goes back to the allocator that made it: the game and the windows to the
// application, the sound system and user settings to the default allocator, the other services
// passed to stop to statics_.
void Application::shutdown() {
    // The destructor calls shutdown as well, so a second call, or one without init, does nothing.
    if (!initialized_)
        return;
    initialized_ = false;
    if (memory_report_interval_ > 0.0)
        log_memory_report("end");
    // The game goes first, while the services it may call still exist.
    stop(*this, services_.game);
    // The scripts are gone: nothing can release the worlds they left, and physics must not
    // outlive a world.
    release_worlds();
    save_system_destroy();
    stop(statics_, services_.network);
    // Worlds were given a pointer to the sound system, so it goes after them.
    stop(default_allocator(), services_.sound_system);
    stop(statics_, services_.sound_device_name);
    stop_input();

    if (services_.main_window)
        services_.main_window->request_close();
    if (services_.render_interface)
        services_.render_interface->config().unload_render_config();
    unload_start_up_package(services_.render_config_package);
    unload_start_up_package(services_.boot_package);
    unload_start_up_package(services_.fallback_package);
    set_global_physics_properties(nullptr);
    stop(statics_, services_.physics_sdk);
    if (services_.resource_manager)
        services_.resource_manager->release_deferred();
    // Without rendering the arrays differ in length, as init records an id but no window; the
    // shorter one bounds the loop.
    if (services_.render_interface) {
        for (u32 i = 0; i < windows_.size() && i < window_render_ids_.size(); ++i)
            services_.render_interface->remove_window(windows_[i], window_render_ids_[i]);
    }
    stop(statics_, services_.render_interface);
    destroy_render_globals();
    destroy_half_float_table();

    // The renderer has let go of the windows by now. The main window is among them, so its pointer
    // below is just cleared.
    for (Window* window : windows_)
        delete_object(*this, window);
    windows_.clear();
    window_render_ids_.clear();
    services_.main_window = nullptr;
    stop_resource_system();
    // The dispatcher was built on the pool, so it goes first.
    stop(statics_, services_.job_dispatcher);
    stop(statics_, services_.thread_pool);
    stop(statics_, services_.processor_count);
    DlcList::destroy();
    crash_report_destroy();
    stop(default_allocator(), user_settings_);
    // Late in the order, as settings() hands out values that read from this blob.
    statics_.deallocate(settings_.data);
    settings_ = {};
    destroy_file_queue(statics_);
    set_thread_registry(nullptr);
    stop(statics_, services_.thread_registry);
    destroy_thread_allocator();
    os::uninitialize_com();
    unload_plugins();
    window::shutdown();
    set_fatal_error_presenter(nullptr);
    set_tick_source(nullptr);
    set_engine_running(false);
}

void Application::stop_input() {
    // The listener lists hold the manager's address, so it must come off each window before the
    // manager is deleted.
    for (Window* window : windows_)
        disconnect_input(window);
    stop(statics_, services_.input);
    stop_pad_library();
}

// The render world comes first because the World is built with its writer. The id it is registered
// under is what release_world later uses to take it out of the renderer.
World* Application::new_world(LuaEnvironment* environment, const WorldConfig& config) {
    RenderWorld* render_world = nullptr;
    StateReflectionWriter* writer = nullptr;
    services_.render_interface->worlds().create_render_world(
        render_world, writer, config.debug_name, !config.disable_rendering);
    World* world = make_object<World>(*this, services_.resource_manager, *services_.job_dispatcher,
                                      writer, services_.physics_sdk, services_.sound_device_name,
                                      services_.sound_system, environment, &config);
    if (!world)
        return nullptr;
    world->set_render_world_id(services_.render_interface->worlds().register_world(render_world));
    // release_world, release_worlds and load_sound_master find the world through this list.
    worlds_.push_back(world);
    return world;
}

void Application::release_world(World* world) {
    // A pointer that is not listed is ignored.
    for (World* listed : worlds_) {
        if (listed != world)
            continue;
        // The world's teardown posts its twins' destroys into its stream, which the renderer
        // takes when the world leaves it, by the world's id.
        RenderWorldId render_id = world->render_world_id();
        delete_object(*this, world);
        services_.render_interface->worlds().unregister_world(render_id);
        // Compares the address alone; the object behind it is already gone. The return must
        // follow, as the list being walked has changed.
        remove_value(worlds_, world);
        return;
    }
}

void Application::release_worlds() {
    // Ends because release_world takes the world it finds out of the list.
    while (!worlds_.empty())
        release_world(worlds_.back());
}

Window* Application::open_window(const char* title, i32 x, i32 y, i32 width, i32 height) {
    Window* window = make_object<Window>(*this, *this, false, true, options_.viewport_provider);
    if (!window)
        return nullptr;
    window->create(title, x, y, width, height, 0);
    return adopt_window(window);
}

Window* Application::open_child_window(window::WindowHandle parent) {
    Window* window = make_object<Window>(*this, *this, false, true, options_.viewport_provider);
    if (!window)
        return nullptr;
    window->create_child(parent);
    return adopt_window(window);
}

// The shared end of both open methods. The id and the window are appended together, so that a
// window's id can be found at the window's own index.
Window* Application::adopt_window(Window* window) {
    connect_input(window);
    window_render_ids_.push_back(services_.render_interface->add_window(window, false));
    windows_.push_back(window);
    return window;
}

void Application::close_window(Window* window) {
    for (u32 i = 0; i < windows_.size(); ++i) {
        if (windows_[i] != window)
            continue;
        // The frame loop reads the main window's close flag; it is destroyed at shutdown.
        if (window->is_main()) {
            window->request_close();
            return;
        }
        // The id is looked up while both arrays still hold their entries, and the listeners come
        // off while the window still exists.
        services_.render_interface->remove_window(window, swap_chain_of_window(window));
        disconnect_input(window);
        // Dropping the window without its id would leave later windows matched to the wrong ids.
        // With windows A, B, C and ids 5, 6, 7, closing B must take out the 6.
        if (i < window_render_ids_.size())
            window_render_ids_.erase(&window_render_ids_[i]);
        korvalin::close_window(windows_, window, *this);
        return;
    }
}

// Does nothing before start_input has made the manager; start_input then connects the main window
// itself.
void Application::connect_input(Window* window) {
    if (window && services_.input)
        attach_input(window->listeners(), services_.input, true);
}

void Application::disconnect_input(Window* window) {
    if (window && services_.input)
        attach_input(window->listeners(), services_.input, false);
}

u32 Application::swap_chain_of_window(const Window* window) const {
    for (u32 i = 0; i < windows_.size() && i < window_render_ids_.size(); ++i) {
        if (windows_[i] == window)
            return window_render_ids_[i];
    }
    return 0;
}

void Application::load_sound_master(IdHash64 name) {
    // Kept even when the master turns out not to be loaded, so it names what was asked for.
    sound_master_id_ = name;
    // The worlds hold the old system: they go silent before it is deleted, so none uses it.
    if (services_.sound_system) {
        for (World* world : worlds_)
            world->mute_sound();
    }
    stop(default_allocator(), services_.sound_system);
    // Id 0 asks for silence: the old system has been stopped and none is made.
    if (name.id == 0)
        return;
    OrvellaProject* master = services_.resource_manager->get<OrvellaProject>(name.id);
    if (!resource_present(master)) {
        log_info("Application", "The sound master %s is not loaded; there is no sound.",
                 IdHash64::to_string(name));
        return;
    }
    // Worlds made from now on get this system through new_world; those that already exist are not
    // handed it here.
    services_.sound_system =
        make_orvella_sound_system(default_allocator(), services_.sound_device_name,
                                  *services_.job_dispatcher, *services_.resource_manager, master);
}

Viewport* Application::create_viewport(World* world, const char* template_name) {
    // Templates are found by the 32-bit hash of their name, unlike the resources above, which use
    // 64 bits.
    ViewportTemplate* found =
        services_.render_interface->resources().viewport_template(IdHash32(template_name).id);
    return world->create_viewport(found);
}

void Application::destroy_viewport(World* world, Viewport* viewport) {
    world->destroy_viewport(viewport);
}

void Application::set_render_setting(const char* name, const char* value) {
    services_.render_interface->config().set_render_setting(render_store_settings, name, value);
}

} // namespace korvalin
