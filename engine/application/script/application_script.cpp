/*
 * Backs the script table "Application": its functions read Lua arguments, act on the one
 * registered Application and push the results. Registration records that application, makes the
 * package lists and fills the table; shutdown frees the packages and lists and may be called when
 * nothing is registered. The host classes give other script tables, such as World, Gui and the
 * network ones, a way to the same application. A script's package whose units or levels are still
 * in a world waits on a list until unload_packages_no_longer_used finds it idle.
 */
#include "application/script/application_script.h"

#include "animation/animation_resource.h"
#include "application/application.h"
#include "application/run_application.h"
#include "application/script/application_script_utilities.h"
#include "application/script/script_objects.h"
#include "application/script/window_script.h"
#include "application/system_information.h"
#include "application/user_settings.h"
#include "application/win32/window.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "network/network_script_api.h"
#include "physics/physics_world.h"
#include "render_objects/camera.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/shading_environment.h"
#include "renderer/d3d11/display_adapters.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource.h"
#include "renderer/world/viewport.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "script/compiled_config_to_lua.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "script/script_handle.h"
#include "script/script_support.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"
#include "sound/orvella_script.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"
#include "world/world_script.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* table = "Application";

// The packages Application.resource_package made that are not released yet; from the package
// allocator. Null outside registration and shutdown.
Array<ResourcePackage*>* script_packages = nullptr;
// The state whose userdata hold those packages.
lua_State* script_packages_state = nullptr;

// Looked up afresh at each call instead of being kept, so the functions and hosts below follow
// whichever application is registered. They may run only while one is.
Application& application() {
    return script_application();
}

// Removes the first entry equal to value and reports whether there was one. It returns right after
// the erase, because the loop's position in the list no longer holds once the list has changed.
template <class T> bool remove_listed(Array<T*>& list, T* value) {
    for (T*& listed : list) {
        if (listed == value) {
            list.erase(&listed);
            return true;
        }
    }
    return false;
}

// A package whose unload waits for the units that use it; released: freed too once unloaded.
struct WaitingUnload {
    ResourcePackage* package;
    bool released;
};

// Made and freed with script_packages.
Array<WaitingUnload>* waiting_unloads = nullptr;

const u64 unit_type = IdHash64("unit").id;

// Whether a unit of a live world was made from a unit resource of the package, or a level placed
// from a level resource of it.
bool package_in_use(ResourcePackage& package) {
    ResourceManager& manager = *application().services().resource_manager;
    for (ResourcePackagePart* part : package.parts()) {
        for (const PackageEntry& entry : part->entries()) {
            // A placed level is matched by the address of its resource, so a level entry counts
            // only when the manager has that resource. Entries that are neither units nor such
            // levels cannot hold a package back and are skipped.
            bool level =
                entry.type == LevelResource::type_id && manager.has(entry.type, entry.name);
            if (entry.type != unit_type && !level)
                continue;
            const void* resource = level ? manager.get(entry.type, entry.name) : nullptr;
            // Units are matched by resource name, levels by resource address. The worlds are
            // walked again for each entry that gets this far, so the cost grows with entries times
            // live objects; the first match ends the search.
            for (const World* world : application().worlds()) {
                for (const Unit* unit : world->unit_list()) {
                    if (!level && Unit::resource_name(unit) == entry.name)
                        return true;
                }
                for (const Level* placed : world->level_list()) {
                    if (level && placed->resource == resource)
                        return true;
                }
            }
        }
    }
    return false;
}

// The result points into the waiting list, so it must not be used after the list has grown or had
// an entry erased.
WaitingUnload* find_waiting(const ResourcePackage& package) {
    for (WaitingUnload& waiting : *waiting_unloads) {
        if (waiting.package == &package)
            return &waiting;
    }
    return nullptr;
}

// A released package is one Application.resource_package made: it is freed.
void finish_unload(ResourcePackage& package, bool released) {
    // A plain unload leaves the package in its lists, since its script still holds it and may load
    // it again.
    if (!released) {
        package.unload();
        return;
    }
    // Both lists must let go of the package before it is deleted; otherwise the application, or
    // the loop in shutdown_application_script_api, would later follow a pointer to freed memory.
    remove_listed(*application().services().packages, &package);
    remove_listed(*script_packages, &package);
    delete_object(script_package_allocator(), &package);
}

// Unloads a package now, or queues it while a world uses it. A package already queued is not
// queued twice: the requests are merged, and released can only turn from false to true. An unload
// followed by a release gives false || true, so the package will be freed, and a further plain
// unload does not undo that.
void unload_package(ResourcePackage& package, bool released) {
    if (WaitingUnload* waiting = find_waiting(package)) {
        waiting->released = waiting->released || released;
        return;
    }
    if (!package_in_use(package)) {
        finish_unload(package, released);
        return;
    }
    log_info("ResourcePackage",
             "The package %s is used by live units: it is unloaded once they are gone.",
             IdHash64::to_string(IdHash64(package.name)));
    // Only the pointer is queued, so the package has to stay alive until
    // unload_packages_no_longer_used or a new load takes it off the list.
    waiting_unloads->push_back({&package, released});
}

// What the World table reads of the registered application.
class ApplicationWorldHost final : public WorldScriptHost {
public:
    const Array<World*>& worlds() const override { return application().worlds(); }
    f32 game_dt() const override { return application().game_dt(); }
    f32 frame_time() const override { return application().frame_time(); }
    // Reports the back buffer of swap chain 0, or 0 by 0 when there is no render interface, so
    // callers must be ready for a zero height.
    void back_buffer_size(u32& width, u32& height) const override {
        width = height = 0;
        if (RenderInterface* render = application().services().render_interface)
            render->back_buffer_size(0, width, height);
    }
    // Null both without a render interface and when the configuration gives no text for the entry.
    const char* default_shading_environment() const override {
        RenderInterface* render = application().services().render_interface;
        return render ? render->config()
                            .render_config()
                            .get("default_shading_environment")
                            .to_string(nullptr)
                      : nullptr;
    }
    void release_world(World& world) const override { application().release_world(&world); }
};

// The hosts in this file hold no data of their own, so one static instance of each is enough even
// if the application is registered anew.
const ApplicationWorldHost world_host;

// What the Camera table reads of the registered application.
class ApplicationCameraHost final : public CameraScriptHost {
public:
    void back_buffer_size(u32& width, u32& height) const override {
        world_host.back_buffer_size(width, height);
    }
};

const ApplicationCameraHost camera_host;

// What Gui.resolution reads of the registered application.
class ApplicationGuiHost final : public GuiScriptHost {
public:
    // Returns false only for an argument of the wrong sort: a window index that holds no window,
    // or a viewport index that holds no viewport. When the arguments are good but the size cannot
    // be found, it returns true with 0 by 0.
    bool output_size(lua_State* L, i32 viewport_index, i32 window_index, u32& width,
                     u32& height) const override {
        width = height = 0;
        Application& app = application();
        const Window* window = nullptr;
        if (window_index != 0) {
            if (!is_script_object(L, window_index, script_object_kind::window))
                return false;
            window = static_cast<const Window*>(
                script_object(L, window_index, script_object_kind::window));
        }
        // An index of 0 means the argument was not given; without a viewport the answer is the
        // main back buffer's size.
        if (viewport_index == 0) {
            world_host.back_buffer_size(width, height);
            return true;
        }
        Viewport* viewport = script_viewport(L, viewport_index);
        if (!viewport)
            return false;
        RenderInterface* render = app.services().render_interface;
        RenderDevice* device = render ? render->device() : nullptr;
        if (!device)
            return true;
        // The viewport only names its output target. The device resolves that name for one swap
        // chain: the window's when a window was given, otherwise chain 0.
        RenderResource* target = render->resources().resource_set().find(viewport->view.output_rt);
        i32 swap_chain = window ? i32(app.swap_chain_of_window(window)) : 0;
        RenderResource* resolved = target ? device->resolve_resource(target, swap_chain) : nullptr;
        if (!resolved)
            return true;
        // The kind decides which cast is valid, since textures and render targets are different
        // types. A resource of another kind is not cast and leaves the size at 0 by 0.
        if (resolved->kind == render_resource_texture) {
            auto* texture = static_cast<RenderTexture*>(resolved);
            width = texture->width, height = texture->height;
        } else if (resolved->kind == render_resource_render_target ||
                   resolved->kind == render_resource_sized_render_target ||
                   resolved->kind == render_resource_back_buffer) {
            auto* render_target = static_cast<RenderTarget*>(resolved);
            width = render_target->width, height = render_target->height;
        }
        return true;
    }
    f32 screen_aspect() const override { return application().aspect_ratio(); }
};

const ApplicationGuiHost gui_host;

// What the ResourcePackage and Mod tables use of the registered application.
class ApplicationPackageHost final : public PackageScriptHost {
public:
    ResourceManager* resource_manager() override {
        return application().services().resource_manager;
    }
    ModManager* mod_manager() override { return application().services().mod_manager; }
    const Array<u64>& property_order() override {
        return application().property_preference_order();
    }
    Array<ResourcePackage*>& packages() override { return *application().services().packages; }
    // Loading cancels a pending unload. If the entry stayed on the list, the next
    // unload_packages_no_longer_used could unload a package the script has just asked for again.
    void load(ResourcePackage& package) override {
        if (const WaitingUnload* waiting = find_waiting(package))
            waiting_unloads->erase(const_cast<WaitingUnload*>(waiting));
        package.load();
    }
    // Passing false keeps the package object alive: the script has given up its contents, not its
    // handle.
    void unload(ResourcePackage& package) override { unload_package(package, false); }
};

ApplicationPackageHost package_host;

// What the Orvella table uses of the registered application.
class ApplicationOrvellaHost final : public OrvellaScriptHost {
public:
    SoundSystem* sound_system() override { return application().services().sound_system; }
    ResourceManager* resource_manager() override {
        return application().services().resource_manager;
    }
    void load_sound_master(IdHash64 name) override { application().load_sound_master(name); }
};

ApplicationOrvellaHost orvella_host;

// What the network tables reach of the registered application.
class ApplicationNetworkHost final : public NetworkScriptHost {
public:
    Network* network() override { return application().services().network; }
    ResourceManager* resource_manager() override {
        return application().services().resource_manager;
    }
    BinaryConfigValue settings() override { return application().settings(); }
    JobDispatcher* job_dispatcher() override { return application().services().job_dispatcher; }
    // Compares addresses and never looks inside the world, so it can be asked about a pointer
    // whose world is already gone.
    bool world_live(const World* world) override {
        for (const World* listed : application().worlds()) {
            if (listed == world)
                return true;
        }
        return false;
    }
    void release_world(World& world) override { application().release_world(&world); }
};

ApplicationNetworkHost network_host;

// The text of a string or number argument; null for anything else.
const char* text_argument(lua_State* L, i32 index, size_t* length = nullptr) {
    // Checked first because lua_tolstring turns a number into a string in place, changing the
    // argument on the stack. The text belongs to Lua and is good only while that value stays
    // there.
    i32 type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return nullptr;
    return lua_tolstring(L, index, length);
}

// Hashes by length instead of stopping at a zero byte. An argument that is not text gives a
// default id and no error.
IdHash64 id_argument(lua_State* L, i32 index) {
    size_t length = 0;
    const char* text = text_argument(L, index, &length);
    return text ? IdHash64::from_data(i32(length), text) : IdHash64();
}

World* world_argument(lua_State* L, i32 index) {
    return static_cast<World*>(script_object(L, index, script_object_kind::world));
}

// The swap chain of the window argument at index, 0 when there is none.
u32 swap_chain_argument(lua_State* L, i32 index) {
    // A call without a window argument therefore means the main swap chain.
    auto* window = static_cast<Window*>(script_object(L, index, script_object_kind::window));
    return window ? application().swap_chain_of_window(window) : 0;
}

int application_platform(lua_State* L) {
    lua_pushstring(L, "win32");
    return 1;
}

int application_source_platform(lua_State* L) {
    lua_pushstring(L, application().source_platform());
    return 1;
}

int application_build(lua_State* L) {
    lua_pushstring(L, "release");
    return 1;
}

int application_build_identifier(lua_State* L) {
    lua_pushstring(L, build_identifier());
    return 1;
}

// Returns the common script data with the win32 data laid over it. The common value is pushed
// first and the platform value above it, and the index arithmetic below relies on that order.
int application_settings(lua_State* L) {
    BinaryConfigValue root = application().settings();
    push_compiled_config_value(L, root.get("script_data"));
    BinaryConfigValue platform_data = root.get("win32").get("script_data");
    if (platform_data.kind() == BinaryConfigKind::nil)
        return 1;
    push_compiled_config_value(L, platform_data);
    // The overlay goes one level deep: a platform entry that is itself a table replaces the common
    // entry of that key whole, and the two are not merged.
    if (lua_istable(L, -1) && lua_istable(L, -2)) {
        // The platform's entries are laid over the common ones.
        lua_pushnil(L);
        // After lua_next the stack is common, platform, key, value. Copying the key and moving it
        // below the value gives common, platform, key, key, value, which puts the common table at
        // -5. lua_rawset takes the top two and leaves one key, which the next lua_next needs to go
        // on.
        while (lua_next(L, -2)) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, -5);
        }
        // Drops the platform table, leaving the merged common table as the single result.
        lua_pop(L, 1);
    } else {
        // If either value is not a table there is nothing to merge, so the platform value takes
        // the place of the common one.
        lua_remove(L, -2);
    }
    return 1;
}

int application_sysinfo(lua_State* L) {
    const char* text = system_info();
    lua_pushstring(L, text ? text : "");
    return 1;
}

// Flags of new_world.
constexpr i32 world_debug_name = 0;
constexpr i32 world_disable_sound = 1;
constexpr i32 world_disable_physics = 2;
constexpr i32 world_disable_rendering = 3;
constexpr i32 world_enable_replay = 4;
constexpr i32 world_disable_apex_cloth = 5;
constexpr i32 world_apex_lod_resource_budget = 6;

constexpr i32 default_max_worlds = 64;

// Flags are separate arguments, not bits to combine, and two of them take the argument that
// follows as their value. A call with DISABLE_SOUND, DEBUG_NAME and "menu" arrives as 1, 0,
// "menu": the first turns sound off, the second steps on to the name and hashes it.
int application_new_world(lua_State* L) {
    Application& app = application();
    WorldConfig config = app.world_defaults();
    // These switches start cleared whatever the application's defaults say, so only this call's
    // flags, and for sound the settings below, can turn them on.
    config.disable_physics = config.disable_sound = config.disable_rendering = 0;
    config.enable_replay = 0;
    config.debug_name = 0;
    i32 count = lua_gettop(L);
    for (i32 i = 1; i <= count; ++i) {
        // Tests the type itself, so a string that reads as a number is not taken for a flag.
        if (lua_type(L, i) != LUA_TNUMBER)
            continue;
        switch (lua_tointeger(L, i)) {
        case world_debug_name: {
            // Steps on to the name so that the loop does not read it as a flag. When the flag is
            // the last argument there is no name and the id is 0.
            ++i;
            size_t length = 0;
            const char* name = i <= count ? text_argument(L, i, &length) : nullptr;
            config.debug_name = name ? IdHash32::from_data(i32(length), name).id : 0;
            break;
        }
        case world_disable_sound:
            config.disable_sound = 1;
            break;
        case world_disable_physics:
            config.disable_physics = 1;
            break;
        case world_disable_rendering:
            config.disable_rendering = 1;
            break;
        case world_enable_replay:
            config.enable_replay = 1;
            break;
        case world_disable_apex_cloth:
            config.apex_cloth = 0;
            break;
        case world_apex_lod_resource_budget:
            // Consumes the next argument in the same way; without this step a budget of 2 would
            // also be read as DISABLE_PHYSICS. A missing budget is 0.
            ++i;
            config.apex_lod_resource_budget = i <= count ? f32(lua_tonumber(L, i)) : 0.0f;
            break;
        default:
            break;
        }
    }

    // The settings file's word on sound wins over the user's.
    const ConfigValue& user_disabled =
        user_setting(*app.user_settings(), "sound").member("disabled");
    bool sound_disabled = user_disabled.kind() == ConfigKind::boolean && user_disabled.as_bool();
    BinaryConfigValue settings_disabled = app.settings().get("sound").get("disabled");
    // Only a boolean counts, but a false counts as much as a true: with the user's setting true
    // and the file's false, sound stays on unless the script passed DISABLE_SOUND.
    if (settings_disabled.kind() == BinaryConfigKind::boolean)
        sound_disabled = settings_disabled.to_bool(false);
    // Can only turn sound off, so a script's own DISABLE_SOUND survives settings that allow sound.
    if (sound_disabled)
        config.disable_sound = 1;
    config.surface_properties = IdHash64(app.settings().get("surface_properties").to_string("")).id;

    // Each world holds megabytes: the setting bounds what a script can ask for.
    i32 max_worlds = app.settings().get("max_worlds").to_int(default_max_worlds);
    // With the default of 64, the call made while 64 worlds exist is refused. Worlds waiting for
    // their release are still in this list and count too. luaL_error does not return, so the test
    // has to come before the world is made.
    if (i32(app.worlds().size()) >= max_worlds)
        luaL_error(L, "Application.new_world: too many worlds: the setting max_worlds allows %d.",
                   max_worlds);
    World* world = app.new_world(LuaEnvironment::from_state(L), config);
    push_script_object(L, script_object_kind::world, world);
    return 1;
}

// Refuses a handle of the kind that names a record gone since (a destroyed unit's camera, a
// destroyed viewport): other values the caller reads as none, as before.
void refuse_gone(lua_State* L, i32 index, u32 tag, const char* function, const char* what) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return;
    // The tag must match as well: a dead handle of another kind raises nothing here. A nil never
    // gets this far, because it is not light userdata, and so still means that the argument was
    // left out.
    bool live = false;
    if (script_handle_tag(lua_touserdata(L, index), &live) == tag && !live)
        luaL_error(L, "Application.%s: argument %d must be a live %s.", function, index, what);
}

// The live camera a handle names; null for any other value.
Camera* camera_argument(lua_State* L, i32 index) {
    // The refusal comes first, so a null from the next line means that no camera was given, not
    // that the camera is gone.
    refuse_gone(L, index, Camera::script_tag, "render_world", "camera");
    return static_cast<Camera*>(script_handle_record(L, index, Camera::script_tag));
}

// Draws a world, given as argument 1, with an optional camera, viewport, shading environment and
// window in arguments 2 to 5. The checks that raise errors for a camera, viewport or environment
// come before anything is changed, so such a refused call leaves the world's pose and render time
// as they were.
int application_render_world(lua_State* L) {
    Application& app = application();
    World* world = world_argument(L, 1);
    if (!world)
        return 0;
    Camera* camera = camera_argument(L, 2);
    // The render side looks the camera up among the drawn world's own objects, so another
    // world's camera would draw nothing while this world's debug pose followed it.
    if (camera && camera->world != static_cast<RenderObjectsWorld*>(world->record_owners()))
        luaL_error(L, "Application.render_world: argument 2 must be a camera of the world.");
    refuse_gone(L, 3, script_type_tag::viewport, "render_world", "viewport");
    refuse_gone(L, 4, ShadingEnvironment::script_tag, "render_world", "shading environment");
    // The debug drawing and the physics observer follow the drawing camera. Without a camera they
    // keep the pose of an earlier call.
    if (camera) {
        Matrix4x4 pose = camera->world_pose();
        world->set_camera_pose(pose);
        if (PhysicsWorld* physics = world->physics()) {
            physics->set_debug_draw_pose(pose);
            physics->set_observer(pose);
        }
    }
    u32 width = 0, height = 0;
    app.services().render_interface->back_buffer_size(0, width, height);
    // This stamp is what application_main_world compares to find the world drawn last.
    world->note_rendered(app.total_time(), f32(width), f32(height));
    u32 swap_chain = swap_chain_argument(L, 5);
    f32 shader_time = world->update_render_time();
    RenderInterface& render = *app.services().render_interface;
    // The render side receives the new time and step before the draw below, which would otherwise
    // show the world at its former time.
    render.worlds().update_render_world(world->render_world_id(), shader_time,
                                        world->render_step_delta());
    // The render side knows them by their handles: no camera draws with the default one, and a
    // viewport it does not know is not drawn, nor draws with an environment of another world.
    World* owner = nullptr;
    Viewport* viewport = script_viewport(L, 3, &owner);
    // A live viewport that belongs to another world is not an error here: it becomes the handle
    // that stands for none.
    u32 viewport_handle = viewport && owner == world ? viewport->link.handle : no_render_handle;
    u32 environment_handle = no_render_handle;
    if (auto* environment = static_cast<ShadingEnvironment*>(
            script_handle_record(L, 4, ShadingEnvironment::script_tag))) {
        // An environment is accepted only if it is in this world's own list; one from elsewhere
        // leaves no_render_handle in place.
        for (ShadingEnvironment* own : world->shading_environment_list()) {
            if (own == environment)
                environment_handle = environment->link.handle;
        }
    }
    render.worlds().render_world(world->render_world_id(),
                                 camera ? camera->render_handle : no_render_handle, viewport_handle,
                                 environment_handle, swap_chain);
    return 0;
}

// Advances a world's render time without drawing it. No stamp is noted, so this call does not make
// the world a candidate for application_main_world.
int application_update_render_world(lua_State* L) {
    World* world = world_argument(L, 1);
    if (!world)
        return 0;
    f32 shader_time = world->update_render_time();
    application().services().render_interface->worlds().update_render_world(
        world->render_world_id(), shader_time, world->render_step_delta());
    return 0;
}

int application_release_world(lua_State* L) {
    World* world = world_argument(L, 1);
    if (!world)
        return 0;
    // Has to come before the release, which may free the world: the script's references are
    // cleared while the world can still be read.
    clear_world_script_objects(L, *world);
    // Inside a call on the world (a callback of its update, say) the engine still uses it: it
    // goes when that call ends (world_script.h), and is gone to scripts already.
    if (world->in_script_call())
        world->request_release();
    else
        application().release_world(world);
    return 0;
}

int application_worlds(lua_State* L) {
    const Array<World*>& worlds = application().worlds();
    lua_createtable(L, i32(worlds.size()), 0);
    // Counted apart from the loop, so that skipped worlds leave no holes in the Lua array. The
    // size given to lua_createtable is only a hint and may be larger than the final count.
    i32 listed = 0;
    for (World* world : worlds) {
        if (world->release_pending())
            continue;
        push_script_object(L, script_object_kind::world, world);
        lua_rawseti(L, -2, ++listed);
    }
    return 1;
}

// Picks the world drawn last, and among equal stamps the one with more units. With worlds stamped
// 12.5 with 3 units, 12.5 with 8 and 9.0 with 500, the second wins. Both bests start at 0, so a
// world with stamp 0 is chosen only if it has units, and with no choice the function returns no
// value.
int application_main_world(lua_State* L) {
    World* best = nullptr;
    f64 best_stamp = 0.0;
    u32 best_units = 0;
    for (World* world : application().worlds()) {
        f64 stamp = world->last_rendered_at();
        u32 units = world->unit_count();
        if (stamp > best_stamp || (stamp == best_stamp && units > best_units)) {
            best = world;
            best_stamp = stamp;
            best_units = units;
        }
    }
    if (!best)
        return 0;
    push_script_object(L, script_object_kind::world, best);
    return 1;
}

int application_resource_package(lua_State* L) {
    // After shutdown (a finalizer while the state closes) nothing would free a new package.
    if (!script_packages)
        return 0;
    Application& app = application();
    Allocator& allocator = script_package_allocator();
    auto* package =
        make_object<ResourcePackage>(allocator, allocator, app.services().resource_manager);
    if (!package)
        return 0;
    // Without a string name the package is still made and returned, but with no name and no parts.
    // With one, its content comes from bundles when there is a bundle file system, and otherwise
    // from a resource part added under the name.
    if (lua_type(L, 1) == LUA_TSTRING) {
        IdHash64 name = id_argument(L, 1);
        package->name = name.id;
        if (app.services().bundle_file_system)
            app.open_package_bundles(*package, name);
        else
            app.add_package_resource_part(*package, name);
    }
    // The package goes on two lists: the application's, which also holds packages made elsewhere,
    // and this file's own, which decides what may be freed here.
    app.services().packages->push_back(package);
    script_packages->push_back(package);
    push_script_object(L, script_object_kind::resource_package, package);
    return 1;
}

int application_release_resource_package(lua_State* L) {
    auto* package =
        static_cast<ResourcePackage*>(script_object(L, 1, script_object_kind::resource_package));
    if (!package)
        return 0;
    // Only packages made here are freed here: others belong to whoever made them.
    bool made_here = false;
    // Membership in the list is the only sign of who made the package; the handle itself does not
    // tell.
    for (const ResourcePackage* made : *script_packages)
        made_here = made_here || made == package;
    if (!made_here) {
        // For a package made elsewhere, release just takes it off the application's list. It is
        // neither unloaded nor freed, and the script's handle stays as it is.
        remove_listed(*application().services().packages, package);
        return 0;
    }
    // Gone to the script at once, whether or not its units hold it a while longer.
    clear_script_object(L, script_object_kind::resource_package, package);
    // This may free the package at once, so nothing after it may use the pointer, and the handle
    // had to be cleared before it.
    unload_package(*package, true);
    return 0;
}

int application_set_resource_property_preference_order(lua_State* L) {
    // The list has room for ten; further names are not taken.
    constexpr i32 capacity = 10;
    IdHash64 ids[capacity];
    // With twelve names given, count is 10 and the last two are ignored. A call without names
    // passes a count of 0.
    i32 count = lua_gettop(L) < capacity ? lua_gettop(L) : capacity;
    for (i32 i = 0; i < count; ++i)
        ids[i] = id_argument(L, i + 1);
    application().set_resource_property_preference_order(ids, u32(count));
    return 0;
}

// Serves both "resolution" and "back_buffer_size". The optional window argument picks the swap
// chain, and the result is two numbers, width then height.
int application_back_buffer_size(lua_State* L) {
    u32 width = 0, height = 0;
    application().services().render_interface->back_buffer_size(swap_chain_argument(L, 1), width,
                                                                height);
    lua_pushnumber(L, width);
    lua_pushnumber(L, height);
    return 2;
}

int application_enum_display_modes(lua_State* L) {
    lua_newtable(L);
    LuaStack stack(L);
    // The renderer's adapter list, which is empty with rendering disabled.
    i32 n = 0;
    for (const DisplayAdapterInfo& adapter :
         application().services().render_interface->display_adapters())
        for (u32 output = 0; output < adapter.outputs.size(); ++output)
            for (const DisplayMode& mode : adapter.outputs[output]) {
                // The vector's third part is the output's index: 1920 by 1080 on an adapter's
                // second output gives (1920, 1080, 1). That index starts at 0 again for each
                // adapter.
                lua_push_vector3(stack, {f32(mode.width), f32(mode.height), f32(output)});
                lua_rawseti(L, -2, ++n);
            }
    return 1;
}

// Every frame allowed is a GPU fence the renderer keeps: only a whole number in the renderer's
// range is taken, never a text that reads as one.
int application_set_max_frame_stacking(lua_State* L) {
    constexpr i32 most = RenderInterface::max_frame_stacking;
    // A value that is not a number becomes -2, which lies outside the range, so the one test below
    // refuses it too.
    lua_Number frames = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : -2.0;
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // refused. A fraction such as 2.5 differs from its floor, 2, and is refused as well. What
    // passes converts to i32 exactly.
    if (!(frames >= -1.0 && frames <= lua_Number(most)) || frames != std::floor(frames))
        luaL_error(L,
                   "Application.set_max_frame_stacking: the frame count must be a whole number "
                   "from -1 (no limit) to %d.",
                   most);
    application().services().render_interface->set_max_frame_stacking(i32(frames));
    return 0;
}

int application_restart_file_log(lua_State*) {
    return 0;
}

int application_open_url_in_browser(lua_State* L) {
    if (const char* url = text_argument(L, 1))
        open_url_in_browser(url);
    return 0;
}

int application_get_animation(lua_State* L) {
    AnimationResource* animation =
        application().services().resource_manager->get<AnimationResource>(id_argument(L, 1).id);
    // The missing mark is not an animation: a script handing it on would have it dereferenced.
    push_script_resource(L, script_type_tag::animation_resource,
                         resource_present(animation) ? animation : nullptr);
    return 1;
}

int application_create_viewport(lua_State* L) {
    World* world = world_argument(L, 1);
    const char* name = text_argument(L, 2);
    if (!world)
        return 0;
    Viewport* viewport = application().create_viewport(world, name ? name : "");
    // A missing template is the script's error: no viewport is made.
    if (!viewport)
        return luaL_error(L, "Application.create_viewport: there is no viewport template '%s'.",
                          name ? name : "");
    push_script_record(L, viewport);
    return 1;
}

int application_destroy_viewport(lua_State* L) {
    World* world = world_argument(L, 1);
    World* owner = nullptr;
    Viewport* viewport = script_viewport(L, 2, &owner);
    // All three conditions must hold, so naming the wrong world leaves the viewport alone, and no
    // error is raised.
    if (world && viewport && owner == world)
        application().destroy_viewport(world, viewport);
    return 0;
}

int application_set_render_setting(lua_State* L) {
    const char* name = text_argument(L, 1);
    const char* value = text_argument(L, 2);
    // Numbers pass as their text, so a value of 4 arrives as "4". A boolean is not text: such a
    // call changes nothing and raises no error.
    if (name && value)
        application().set_render_setting(name, value);
    return 0;
}

int application_render_config(lua_State* L) {
    const char* kind = text_argument(L, 1);
    const char* name = text_argument(L, 2);
    if (!name) {
        lua_pushnil(L);
        return 1;
    }
    // Only the exact word "settings" picks the settings store; another word, or no word, reads the
    // capabilities.
    RenderSettingStore store =
        kind && std::strcmp(kind, "settings") == 0 ? render_store_settings : render_store_caps;
    RenderSettingValue value =
        application().services().render_interface->config().render_setting(store, name);
    // The value keeps its stored type in Lua. A type not listed, which is also what a default-made
    // value has in application_render_caps, becomes nil.
    switch (value.type) {
    case RenderSettingValue::boolean:
        lua_pushboolean(L, value.bool_value);
        break;
    case RenderSettingValue::string:
        lua_pushstring(L, value.string_value);
        break;
    case RenderSettingValue::number:
        lua_pushnumber(L, value.number_value);
        break;
    default:
        lua_pushnil(L);
        break;
    }
    return 1;
}

int application_render_caps(lua_State* L) {
    // Taken before the loop because the results are pushed on top of the arguments and lua_gettop
    // would grow with them. The arguments keep their indices from 1, and one result is returned
    // for each.
    i32 count = lua_gettop(L);
    for (i32 i = 1; i <= count; ++i) {
        const char* name = text_argument(L, i);
        RenderSettingValue value =
            name ? application().services().render_interface->config().render_setting(
                       render_store_caps, name)
                 : RenderSettingValue{};
        // Yields true only for a stored boolean that is true; a number or string capability reads
        // as false, as does an argument that is not text.
        lua_pushboolean(L, value.type == RenderSettingValue::boolean && value.bool_value);
    }
    return count;
}

int application_quit(lua_State*) {
    application().quit();
    return 0;
}

int application_is_quitting(lua_State* L) {
    lua_pushboolean(L, application().is_quitting());
    return 1;
}

int application_set_data(lua_State* L) {
    LuaStack arguments(L, 0);
    script_data_set_from_lua(application().script_data(), arguments);
    return 0;
}

int application_get_data(lua_State* L) {
    LuaStack arguments(L, 0);
    // The helper pushes the values itself, and what it returns is the number of results Lua is
    // told to expect.
    return script_data_push_to_lua(application().script_data(), arguments);
}

int application_has_data(lua_State* L) {
    LuaStack arguments(L, 0);
    return script_data_has(application().script_data(), arguments);
}

// Walks the key arguments first..last from the root of the user settings, making every node it
// passes: a string key an object member, a number key an array element counted from 1.
ConfigValue& user_settings_node(lua_State* L, i32 first, i32 last) {
    // Starts at the root, so an empty range, with last below first, yields the whole settings
    // tree.
    ConfigValue* node = application().user_settings();
    for (i32 i = first; i <= last; ++i) {
        // Looks at the exact type, so the string "3" names a member while the number 3 picks an
        // element. A key of another type is skipped and the walk stays where it is.
        if (lua_type(L, i) == LUA_TSTRING) {
            node = &node->member(lua_tostring(L, i));
        } else if (lua_type(L, i) == LUA_TNUMBER) {
            lua_Number key = lua_tonumber(L, i);
            // The negated test also refuses NaN, and the upper bound keeps a script from asking
            // for a huge array. A fraction is cut down: 3.7 becomes 3 and so picks element 2,
            // counted from 0.
            if (!(key >= 1 && key < max_user_setting_index + 1.0))
                luaL_error(L, "User setting index %f: an index counts from 1 to %d.", key,
                           i32(max_user_setting_index));
            node = &node->element(u32(key) - 1);
        }
    }
    return *node;
}

int application_set_user_setting(lua_State* L) {
    i32 count = lua_gettop(L);
    if (count < 1)
        return 0;
    // The last argument is the value and those before it are the path: for "a", "b", 5 the walk
    // covers arguments 1 and 2 and the 5 is stored there. With a single argument the path is empty
    // and the value goes into the root.
    ConfigValue& node = user_settings_node(L, 1, count - 1);
    LuaStack stack(L, 0);
    lua_to_config_value(stack, count, node);
    return 0;
}

int application_user_setting(lua_State* L) {
    // Uses the same walk as setting does, so reading a path that is not there yet adds its nodes
    // to the settings. Without arguments the root is returned.
    const ConfigValue& node = user_settings_node(L, 1, lua_gettop(L));
    LuaStack stack(L);
    config_value_to_lua(stack, node);
    return 1;
}

int application_save_user_settings(lua_State*) {
    application().save_user_settings();
    return 0;
}

int application_apply_user_settings(lua_State*) {
    application().apply_user_settings();
    return 0;
}

int application_user_settings_load_error(lua_State* L) {
    lua_pushboolean(L, application().user_settings_load_error());
    return 1;
}

int application_time_since_launch(lua_State* L) {
    lua_pushnumber(L, application().total_time());
    return 1;
}

bool word_is(const char* word, const char* name) {
    return std::strcmp(word, name) == 0;
}

int application_set_time_step_policy(lua_State* L) {
    TimeStepPolicy& policy = application().time_step_policy();
    i32 count = lua_gettop(L);
    i32 i = 1;
    // A word reads the arguments after it as its numbers; a missing one reads as 0.
    auto number = [&](i32 k) { return i + k <= count ? lua_tonumber(L, i + k) : 0.0; };
    // If a word comes where a number is expected, it is converted like any other value, and text
    // that is no number gives 0. So "fixed" followed directly by "jump" sets a fixed value of 0.
    auto integer = [&](i32 k) { return i + k <= count ? i32(lua_tointeger(L, i + k)) : 0; };
    // For "throttle", 30, "smoothing", 11, 2, 0.1 the first word reads argument 2, the skipping
    // loop stops at argument 3, that word reads 4 to 6, and the walk ends at 7. Words act from
    // left to right, so a later one can override an earlier one.
    while (i <= count) {
        // An argument that is not a string, like a word not listed here, changes nothing and is
        // passed over with the numbers after it.
        const char* word = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : "";
        if (word_is(word, "variable"))
            policy.set_variable();
        else if (word_is(word, "fixed"))
            policy.set_fixed(u32(integer(1)));
        else if (word_is(word, "throttle"))
            policy.set_throttle(u32(integer(1)));
        else if (word_is(word, "no_throttle"))
            policy.set_throttle(0);
        else if (word_is(word, "smoothing"))
            policy.set_smoothing(u32(integer(1)), integer(2), f32(number(3)));
        else if (word_is(word, "no_smoothing"))
            policy.set_no_smoothing();
        else if (word_is(word, "debt_payback"))
            policy.set_debt_payback(u32(integer(1)));
        else if (word_is(word, "external_step_range"))
            policy.set_external_step_range(f32(number(1)), f32(number(2)));
        else if (word_is(word, "external_multiplier"))
            policy.set_external_multiplier(f32(number(1)));
        else if (word_is(word, "system_step_range"))
            policy.set_system_step_range(f32(number(1)), f32(number(2)));
        else if (word_is(word, "clear_history"))
            policy.reset();
        else if (word_is(word, "jump"))
            policy.add_jump(f32(number(1)));
        // The next word is the first argument after this one that is not a number.
        ++i;
        // Skips surplus numbers too, whether or not the word used them; a string of digits ends
        // the skipping and is taken as the next word.
        while (i <= count && lua_type(L, i) == LUA_TNUMBER)
            ++i;
    }
    return 0;
}

int application_session_id(lua_State* L) {
    lua_pushinteger(L, application().options().session_id);
    return 1;
}

int application_screen_aspect(lua_State* L) {
    lua_pushnumber(L, application().aspect_ratio());
    return 1;
}

void register_string_constants(LuaEnvironment& e) {
    // The values are spelled like the result of application_platform, so a script can compare
    // Application.platform() with Application.WIN32.
    const char* const platforms[][2] = {
        {"WIN32", "win32"},     {"PS3", "ps3"},       {"X360", "x360"},
        {"ANDROID", "android"}, {"MACOSX", "macosx"}, {"IOS", "ios"},
        {"PS4", "ps4"},         {"PSVITA", "psvita"}, {"XB1", "xb1"},
    };
    for (const auto& platform : platforms)
        e.register_string_constant(table, platform[0], platform[1]);
}

// Publishes the same constants that the switch in application_new_world tests, so a flag's number
// is defined in one place for both sides.
void register_world_flags(LuaEnvironment& e) {
    e.register_number_constant(table, "DEBUG_NAME", world_debug_name);
    e.register_number_constant(table, "DISABLE_SOUND", world_disable_sound);
    e.register_number_constant(table, "DISABLE_PHYSICS", world_disable_physics);
    e.register_number_constant(table, "DISABLE_RENDERING", world_disable_rendering);
    e.register_number_constant(table, "ENABLE_REPLAY", world_enable_replay);
    e.register_number_constant(table, "DISABLE_APEX_CLOTH", world_disable_apex_cloth);
    e.register_number_constant(table, "APEX_LOD_RESOURCE_BUDGET", world_apex_lod_resource_budget);
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

void register_bindings(LuaEnvironment& e, const Binding* bindings, u32 count) {
    for (u32 i = 0; i < count; ++i)
        e.register_function_plain(table, bindings[i].name, bindings[i].function);
}

constexpr Binding facts[] = {
    {"platform", application_platform}, {"source_platform", application_source_platform},
    {"build", application_build},       {"build_identifier", application_build_identifier},
    {"settings", application_settings}, {"sysinfo", application_sysinfo},
};

// "resolution" and "back_buffer_size" are two names for one function; a change to it reaches
// scripts that use either.
constexpr Binding worlds_and_packages[] = {
    {"new_world", application_new_world},
    {"render_world", application_render_world},
    {"update_render_world", application_update_render_world},
    {"release_world", application_release_world},
    {"worlds", application_worlds},
    {"main_world", application_main_world},
    {"resource_package", application_resource_package},
    {"release_resource_package", application_release_resource_package},
    {"set_resource_property_preference_order", application_set_resource_property_preference_order},
    {"resolution", application_back_buffer_size},
    {"back_buffer_size", application_back_buffer_size},
};

// Several functions appear under two names: the user-setting calls with and without "win32", and
// application_set_render_setting as both "set_render_setting" and "set_renderer_setting". Dropping
// a row takes that name away from scripts even though the function remains.
constexpr Binding services[] = {
    {"enum_display_modes", application_enum_display_modes},
    {"export_mesh_geometry", application_export_mesh_geometry},
    {"set_max_frame_stacking", application_set_max_frame_stacking},
    {"restart_file_log", application_restart_file_log},
    {"open_url_in_browser", application_open_url_in_browser},
    {"get_animation", application_get_animation},
    {"create_viewport", application_create_viewport},
    {"destroy_viewport", application_destroy_viewport},
    {"set_render_setting", application_set_render_setting},
    {"render_config", application_render_config},
    {"argv", application_argv},
    {"quit", application_quit},
    {"is_quitting", application_is_quitting},
    {"guid", application_guid},
    {"guid_4", application_guid_4},
    {"set_data", application_set_data},
    {"get_data", application_get_data},
    {"has_data", application_has_data},
    {"set_win32_user_setting", application_set_user_setting},
    {"win32_user_setting", application_user_setting},
    {"save_win32_user_settings", application_save_user_settings},
    {"apply_win32_user_settings", application_apply_user_settings},
    {"save_user_settings", application_save_user_settings},
    {"user_settings_load_error", application_user_settings_load_error},
    {"process_id", application_process_id},
    {"apply_user_settings", application_apply_user_settings},
    {"set_user_setting", application_set_user_setting},
    {"user_setting", application_user_setting},
    {"render_caps", application_render_caps},
    {"time_since_launch", application_time_since_launch},
    {"make_hash", application_make_hash},
    {"set_time_step_policy", application_set_time_step_policy},
    {"session_id", application_session_id},
    {"screen_aspect", application_screen_aspect},
    {"set_renderer_setting", application_set_render_setting},
    {"set_clipboard_text", application_set_clipboard_text},
    {"clipboard_text", application_clipboard_text},
    {"system_language", application_system_language},
};

// Takes the row count from the array's type, so a table can gain rows without a number to keep in
// step.
template <u32 N> void register_bindings(LuaEnvironment& e, const Binding (&bindings)[N]) {
    register_bindings(e, bindings, N);
}

} // namespace

void register_application_script_api(LuaEnvironment& environment, Application& application,
                                     Allocator& package_allocator) {
    // Ends a former registration first. This must come before the next line, because shutdown
    // frees the old packages through the application and allocator still recorded there.
    shutdown_application_script_api();
    set_script_application(&application, &package_allocator);
    // The allocator is passed twice: once to make the list object and once for the list's own
    // storage.
    script_packages = make_object<Array<ResourcePackage*>>(package_allocator, package_allocator);
    waiting_unloads = make_object<Array<WaitingUnload>>(package_allocator, package_allocator);
    // Kept because shutdown is given no environment, yet has to clear userdata in this state.
    script_packages_state = environment.state();
    set_package_script_host(&package_host);
    register_script_object_kinds(environment);

    register_string_constants(environment);
    register_bindings(environment, facts);
    register_world_flags(environment);
    register_bindings(environment, worlds_and_packages);
    register_window_script_functions(environment);
    register_bindings(environment, services);
    register_window_cursor_position(environment);
}

// The host accessors return static objects, so the references stay valid across registrations,
// though calls through them need a registered application.
const WorldScriptHost& application_world_script_host() {
    return world_host;
}

const CameraScriptHost& application_camera_script_host() {
    return camera_host;
}

const GuiScriptHost& application_gui_script_host() {
    return gui_host;
}

OrvellaScriptHost& application_orvella_script_host() {
    return orvella_host;
}

NetworkScriptHost& application_network_script_host() {
    return network_host;
}

void unload_packages_no_longer_used() {
    // Lets the function be called when nothing is registered.
    if (!waiting_unloads)
        return;
    // The index moves on only when an entry stays, since an erase brings the next entry into the
    // same place.
    for (u32 i = 0; i < waiting_unloads->size();) {
        // A copy, because the entry is erased before its values are used.
        WaitingUnload waiting = (*waiting_unloads)[i];
        if (package_in_use(*waiting.package)) {
            ++i;
            continue;
        }
        // Erased before the unload is finished, which may free the package, so the list never
        // holds a pointer to a freed one.
        waiting_unloads->erase(waiting_unloads->begin() + i);
        finish_unload(*waiting.package, waiting.released);
    }
}

void shutdown_application_script_api() {
    // A null list means that nothing is registered, which makes a repeated call, and the one at
    // the start of registration, do nothing.
    if (!script_packages)
        return;
    // Everything goes now: the worlds are released before the scripts end.
    delete_object(script_package_allocator(), waiting_unloads);
    // From here on unload_packages_no_longer_used returns at once.
    waiting_unloads = nullptr;
    // Done before the host is taken away on the next line, as the package and mod tables reach the
    // application through that host.
    release_script_mod_packages(script_packages_state);
    set_package_script_host(nullptr);
    Allocator& allocator = script_package_allocator();
    for (ResourcePackage* package : *script_packages) {
        // The application's list outlives this loop and must not keep a pointer to a package about
        // to be deleted. The script list is left unchanged while it is being walked and is deleted
        // whole afterwards.
        remove_listed(*application().services().packages, package);
        // Finalizers that run while the state closes still reach the userdata.
        clear_script_object(script_packages_state, script_object_kind::resource_package, package);
        delete_object(allocator, package);
    }
    delete_object(allocator, script_packages);
    // The null also tells application_resource_package to make no more packages.
    script_packages = nullptr;
    script_packages_state = nullptr;
}

} // namespace korvalin
