/*
 * Fills a Lua environment with the engine's script tables by running an ordered array of steps
 * that call the registrars of other subsystems. register_script_api bundles its arguments into one
 * context and passes it to each step in array order; script_api_steps exposes the same array.
 * Steps differ in how they take a null application: some do nothing, some pass a null host or
 * dispatcher on, and others never look at it. unregister_script_api is the counterpart at
 * shutdown, but it does not remove the tables.
 */
#include "application/script/script_api.h"

#include "ai/ai_script_api.h"
#include "animation/animation_curves_script.h"
#include "application/application.h"
#include "application/script/application_script.h"
#include "application/script/command_window_script.h"
#include "application/script/input_script_api.h"
#include "application/script/level_resource_script.h"
#include "application/script/level_script.h"
#include "application/script/script_api_steps.h"
#include "application/script/storyteller_script.h"
#include "application/script/viewport_script.h"
#include "network/network_script_api.h"
#include "physics/physics_script_api.h"
#include "physics/raycast_script.h"
#include "render_objects/render_objects_script_api.h"
#include "renderer/d3d11/display_adapter_script.h"
#include "renderer/render_interface.h"
#include "script/dlc_script.h"
#include "script/lua_environment.h"
#include "script/math/math_tables.h"
#include "script/save_system_script.h"
#include "script/utility/utility_tables.h"
#include "sound/orvella_script.h"
#include "world/unit_script.h"
#include "world/world_script.h"

namespace korvalin {

namespace {

using Context = ScriptApiContext;

// Array position is the registration order, so a new step goes after those it relies on. The
// lambdas capture nothing, which lets them convert to the plain function pointers of
// ScriptApiStep; what a step needs from the caller has to come through the context.
constexpr ScriptApiStep steps[] = {
    // Vector3, Vector3Box, Quaternion, QuaternionBox, Matrix4x4, Matrix4x4Box, Math and
    // LightUserData: every later table may take and give math values.
    [](const Context& c) { register_math_tables(c.environment); },
    // Application and Window; this also stores the application for the bindings that follow.
    [](const Context& c) {
        // The registrar takes a reference, so a null application has to be stopped before the
        // dereference.
        if (c.application)
            register_application_script_api(c.environment, *c.application, c.script_allocator);
    },
    [](const Context& c) {
        if (c.application)
            register_world_script_api(c.environment, application_world_script_host());
    },
    // LevelResource and DynamicData.
    [](const Context& c) {
        if (c.application)
            register_level_resource_script_api(c.environment, *c.application, c.script_allocator);
    },
    [](const Context& c) {
        if (c.application)
            register_level_script_api(c.environment, *c.application);
    },
    [](const Context& c) {
        // There is no test of the application here: Unit is registered without one too, with the
        // same host that World gets.
        register_unit_script_api(c.environment, application_world_script_host());
    },
    [](const Context& c) { register_scatter_system_script_api(c.environment); },
    [](const Context& c) {
        // A null host stands for a missing application, so the registrar is called either way; the
        // GUI, network, lobby and Orvella steps below do the same.
        register_camera_script_api(c.environment,
                                   c.application ? &application_camera_script_host() : nullptr);
    },
    [](const Context& c) { register_light_script_api(c.environment); },
    [](const Context& c) { register_line_object_script_api(c.environment); },
    [](const Context& c) { register_viewport_script_api(c.environment); },
    [](const Context& c) { register_shading_environment_script_api(c.environment); },
    [](const Context& c) { register_material_script_api(c.environment); },
    [](const Context& c) { register_mesh_script_api(c.environment); },
    [](const Context& c) { register_lod_object_script_api(c.environment); },
    [](const Context& c) { register_swarm_script_api(c.environment, c.script_allocator); },
    // ResourcePackage and Mod, then Profiler, FlatProfiler, Script, Localizer, Utf8 and
    // RefTracker.
    [](const Context& c) { register_misc_script_api(c.environment); },
    [](const Context& c) {
        register_physics_script_api(c.environment, c.script_allocator);
    },
    [](const Context& c) {
        if (c.application)
            register_input_script_api(c.environment.state(), *c.application);
    },
    // Broadphase, Flock, AI and NavigationMesh.
    [](const Context& c) {
        // The dispatcher is read from the services when this step runs, so it has to be set there
        // before registration for the AI tables to receive it.
        register_ai_script_api(c.environment,
                               c.application ? c.application->services().job_dispatcher : nullptr,
                               c.script_allocator);
    },
    [](const Context& c) {
        register_gui_and_video_script_api(c.environment,
                                          c.application ? &application_gui_script_host() : nullptr);
    },
    [](const Context& c) {
        register_network_script_api(c.environment,
                                    c.application ? &application_network_script_host() : nullptr);
    },
    [](const Context& c) {
        register_lan_lobby_script_api(c.environment,
                                      c.application ? &application_network_script_host() : nullptr);
    },
    [](const Context& c) { register_terrain_script_api(c.environment); },
    [](const Context& c) { register_dlc_script_api(c.environment); },
    [](const Context& c) {
        register_orvella_script_api(c.environment,
                                    c.application ? &application_orvella_script_host() : nullptr);
    },
    [](const Context& c) { register_animation_curves_script_api(c.environment); },
    [](const Context& c) { register_command_window_script_api(c.environment); },
    [](const Context& c) { register_baked_lighting_script_api(c.environment); },
    [](const Context& c) { register_storyteller_script_api(c.environment); },
    // The renderer's adapter list; the renderer cannot reach the application for it.
    [](const Context& c) {
        // Either the application or its render interface may be missing, and both cases pass null.
        // The order of the tests matters, since services() is reached through the application.
        register_display_adapter_script_api(
            c.environment, c.application && c.application->services().render_interface
                               ? &c.application->services().render_interface->display_adapters()
                               : nullptr);
    },
    // Last: only while the save system exists.
    [](const Context& c) { register_save_system_table(c.environment); },
};

} // namespace

// The span views a static array, so it stays valid for the whole run and may be kept.
std::span<const ScriptApiStep> script_api_steps() {
    return steps;
}

void register_script_api(LuaEnvironment& environment, Application* application,
                         Allocator& script_allocator) {
    const ScriptApiContext context{environment, application, script_allocator};
    // Steps return nothing, so one that skips its tables does not hold back those after it.
    for (ScriptApiStep step : steps)
        step(context);
}

// The environment and the allocator are unnamed because nothing here uses them.
void unregister_script_api(LuaEnvironment&, Application* application, Allocator&) {
    release_script_raycasts();
    // Registration handed out this host only when there was an application, so the same condition
    // guards the matching call; pass the same application both times. The raycasts are released
    // either way.
    if (application)
        unregister_network_script_api(&application_network_script_host());
}

} // namespace korvalin
