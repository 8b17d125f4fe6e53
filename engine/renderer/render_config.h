// RenderConfig: the render configuration the renderer runs with. It loads, reloads and unloads the
// configuration's sections (the settings and caps with their overrides, the global resources, the
// layer configurations, the shader libraries, the resource generators, the viewport templates and
// the lookup tables), completes the user's renderer settings and changes single settings on the
// render thread.
//
// Ownership: made and destroyed by the render interface, from its allocator; it owns the shader
// library loader (when rendering) and the name of the loaded configuration, whose data belongs to
// the resource manager. What a load fills lives in the interface's RenderResources and in the
// process-wide render settings.
//
// Threads: the main thread; apply_render_setting and run_lookup_table on the render thread.
//
// Failure: nothing fails. A configuration that is absent or damaged loads as an empty one, with a
// message; a setting name the store lacks is logged on the render thread.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/types.h"

namespace korvalin {

class Allocator;
class ConfigValue;
class RenderInterface;
class ShaderLibraryLoader;
struct SetRenderSettingPayload;

// How load_render_config reads the configuration.
enum RenderConfigLoad : i32 {
    // At start-up: everything, the pass flags, caps and viewport templates included.
    render_config_initial = 0,
    // After the user applied new settings: the settings, resources, layers, libraries and
    // generators again; the pass flags, caps and templates keep their first contents.
    render_config_reload = 3,
};

// Which store set_render_setting and render_setting address.
enum RenderSettingStore : u32 {
    render_store_caps = 0,
    render_store_settings = 1,
};

// One render setting or capability as the render thread stores it.
struct RenderSettingValue {
    static constexpr u32 none = 0;
    static constexpr u32 number = 1;
    static constexpr u32 string = 3;
    static constexpr u32 boolean = 4;

    u32 type = none;
    f32 number_value = 0.0f;
    const char* string_value = nullptr;
    bool bool_value = false;
};

class RenderConfig {
public:
    RenderConfig(RenderInterface& renderer, Allocator& allocator);
    ~RenderConfig();
    RenderConfig(const RenderConfig&) = delete;
    RenderConfig& operator=(const RenderConfig&) = delete;

    // A full load flushes and reads, in this order: "render_settings" (with the settings file's
    // overrides, then the user's values, which read_renderer_settings completes), the user's
    // "texture_settings", "win_caps" (initial), "shader_pass_flags" (initial),
    // "global_resources", "layer_configs" with "velmor_debug", "shader_libraries",
    // "resource_generators", "viewports" (initial) and "lookup_tables". The GPU frees the old
    // global resources before it creates the new ones; on a reload the render thread also waits
    // for the GPU to pass their release, so that reloads in a row hold one set. Without
    // rendering only the pass flags and the templates load.
    void load_render_config(u64 name, RenderConfigLoad mode);
    // Loads the configuration loaded last again, as a reload.
    void reload_render_config() { load_render_config(name_, render_config_reload); }
    // Releases the global resources and generators, the templates and the library groups; the
    // settings, caps, pass flags and layer configurations stay.
    void unload_render_config();
    // The loaded configuration's root; nil before the first load and for an empty one.
    BinaryConfigValue render_config() const { return root_; }
    // The name of the configuration last asked for (loaded or not); 0 before any.
    u64 render_config_name() const { return name_; }
    // Fills the renderer's keys the user settings lack (each from the settings file's
    // "win32"."renderer" when it has the key's type, else its default; "screen_resolution"
    // whenever it is not an array), and completes the user's "render_settings" object with the
    // configuration's defaults. Makes user an object first.
    void read_renderer_settings(ConfigValue& user);
    // Posts a change of one setting or cap, given as text, to the render thread; both texts are
    // copied. A name the store lacks is logged there.
    void set_render_setting(RenderSettingStore store, const char* name, const char* value);
    // After a flush: the value in the store; type none for a name it lacks.
    RenderSettingValue render_setting(RenderSettingStore store, const char* name);
    // Adds the built-in layer configuration "velmor_debug" to the layer configurations.
    void add_debug_layer_config();

    // Render thread: applies a posted setting and frees its copies.
    void apply_render_setting(const SetRenderSettingPayload& setting);
    // Render thread: runs the lookup table's generator once, outside any layer.
    void run_lookup_table(u32 generator);

private:
    void load_settings_and_caps(BinaryConfigValue root, RenderConfigLoad mode);
    void post_setting_overrides(BinaryConfigValue overrides, RenderSettingStore store);

    RenderInterface& renderer_;
    Allocator& allocator_;
    ShaderLibraryLoader* library_loader_ = nullptr;
    u64 name_ = 0;
    BinaryConfigValue root_;
};

} // namespace korvalin
