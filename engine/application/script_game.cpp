/*
 * Runs a game whose logic lives in Lua: it fills one environment with script tables, loads the
 * boot script and calls the script's globals around the platform services' own work. setup starts
 * those services, init registers the tables before a game script is loaded, and update and render
 * pass each frame on to the script. booted_ ties init to the destructor, which takes the tables
 * down only if init got as far as registering them. Script errors end in script_error_handler,
 * which does not return.
 */
#include "application/script_game.h"

#include "ai/game/flock_visualizer.h"
#include "ai/game/game_script_api.h"
#include "application/application.h"
#include "application/application_options.h"
#include "application/plugins.h"
#include "application/script/application_script.h"
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "network/mac_addresses.h"
#include "resource/crash_report.h"
#include "script/game_script_extensions.h"
#include "application/script/script_api.h"
#include "steam/steam_services.h"

namespace korvalin {

namespace {

// The game's extension tables that live above the script library.
constexpr GameExtensionRegistrars game_extension_registrars = {
    register_enemy_helper_script_api,          register_navmesh_mover_helper_script_api,
    register_flocking_world_script_api,        register_simple_mover_world_script_api,
    register_network_mac_addresses_script_api, register_navigation_grid_script_api,
};

ScriptGameServices services_of(Application& application) {
    ScriptGameServices services;
    services.resources = application.services().resource_manager;
    services.settings = application.settings();
    services.thread_registry = application.services().thread_registry;
    services.options = &application.options();
    return services;
}

} // namespace

// environment_ is built from the resources and settings in the argument, while services_ keeps a
// copy for setup and init, so the caller may pass a temporary, as the other constructor does.
ScriptGame::ScriptGame(Application* application, const ScriptGameServices& services)
    : zantrope_script_("zantrope_script", default_allocator()),
      mygame_("mygame", default_allocator()), script_("script", default_allocator()),
      application_(application), services_(services),
      environment_(default_allocator(), services.resources, services.settings) {}

ScriptGame::ScriptGame(Application& application)
    : ScriptGame(&application, services_of(application)) {}

ScriptGame::~ScriptGame() {
    if (booted_) {
        LuaStack no_arguments;
        environment_.call_global("shutdown", false, no_arguments);
        // Runs after the script's "shutdown", so that finalizers of what the script let go of
        // still find the plugins and tables that the next calls take down.
        environment_.full_collect();
        plugins_script_shutdown();
        shutdown_game_script_extensions();
        unregister_script_api(environment_, application_, script_);
        if (application_) {
            // The worlds go before the packages the scripts made, which their units may still
            // use (an unload waits for them), and while the state their callbacks live in is
            // open.
            application_->release_worlds();
            shutdown_application_script_api();
        }
    }
    // Outside the booted_ test because setup starts these services apart from init: a game that
    // was set up but never booted stops them too.
    steam_shutdown();
}

void ScriptGame::setup() {
    steam_init(*services_.thread_registry, services_.settings, services_.options->data_dir.c_str());
}

void ScriptGame::init() {
    // Set before anything is registered or loaded, so that an error in the boot script's own
    // loading already reaches the handler.
    environment_.set_error_callback(script_error_handler, reinterpret_cast<u64>(this));
    lua_State* L = environment_.state();
    lua_settop(L, 0);
    GameExtensionServices extension_services;
    extension_services.thread_registry = services_.thread_registry;
    extension_services.settings = services_.settings;
    register_game_script_extensions(environment_, zantrope_script_,
                                    game_extension_registrars, extension_services);
    register_script_api(environment_, application_, script_);
    register_flock_visualizer_script_api(environment_, script_);
    register_steam_script_api(environment_, script_,
                              application_ ? &application_network_script_host() : nullptr);
    plugins_script_booted(environment_);
    // The tables are registered by now, so from here on the destructor has to take them down, even
    // if the boot script has not run yet.
    booted_ = true;

    const char* boot_script = services_.settings.get("boot_script").to_string(nullptr);
    if (!boot_script)
        show_fatal_error("Settings file '%s': \"boot_script\" must name the script the game "
                         "boots from.",
                         services_.options->ini_file.c_str());
    if (environment_.require(boot_script, false).error)
        fatal_exit();
    lua_settop(L, 0);
    LuaStack no_arguments;
    if (environment_.call_global("init", false, no_arguments).error)
        fatal_exit();
    lua_settop(L, 0);
}

void ScriptGame::update(f32 dt) {
    steam_update();
    lua_State* L = environment_.state();
    // Each frame starts from an empty stack, so values left by earlier calls cannot pile up below
    // dt.
    lua_settop(L, 0);
    environment_.gc().step();
    LuaStack arguments(L);
    lua_pushnumber(L, dt);
    environment_.call_global("update", false, arguments);
}

void ScriptGame::render() {
    LuaStack no_arguments;
    environment_.call_global("render", false, no_arguments);
}

void script_error_handler(LuaStack* error_window, u64) {
    // lua_tostring gives null for a value that is neither a string nor a number, as after
    // error({}), hence the fallback text.
    const char* text = lua_tostring(error_window->L, -1);
    if (!text)
        text = "A script error without a message.";
    log_info("Lua", "%s", text);
    crash_report_write(text);
    show_fatal_error_caused_by(text, "The application must exit immediately.");
}

Game* create_script_game(Allocator& allocator, Application& application) {
    return make_object<ScriptGame>(allocator, application);
}

} // namespace korvalin
