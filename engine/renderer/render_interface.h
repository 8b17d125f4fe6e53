// RenderInterface: the only door from the game side into the renderer. It owns the render device,
// the "renderer" thread with its command ring, the registered worlds, the windows' swap chains,
// the fences through which other threads wait for the render thread, the GPU-fence ring that
// bounds how far the GPU may lag, the render-thread callbacks, the global render resources, layer
// configurations and resource generators, the viewport templates, and the shader manager and
// shader library loader.
//
// Every game-side operation runs on the calling thread and reaches the render thread only by
// posting commands into the ring (executed in order) and waiting on fences. The main thread reads
// state the render thread writes only after a flush. Without rendering ("-no-rendering") the
// interface runs a null device with no thread, no ring and no swap chains, and every operation
// that would post returns at once: add_window and insert_fence give 0, new_resource_context null,
// back_buffer_size 1280 by 720.
//
// Ownership: the application builds one after the render tables and destroys it before them; the
// interface owns everything above and allocates it from its "RenderInterface" allocator. Windows
// and worlds belong to the application: a window stays alive from add_window to remove_window, a
// world from register_world to unregister_world.
//
// Threads: the main thread, except that any thread may insert and wait for fences, register and
// post render-thread callbacks and use the resource-context hooks (the resource loader does).
// Window messages are pumped while waiting only on the thread that built the interface.
//
// Failure: nothing here fails. A full ring makes the poster wait until the render thread has
// drained it; a render thread that cannot be started ends the process through the fatal path.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/command_ring.h"
#include "renderer/d3d11/display_adapters.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/layer_config.h"
#include "renderer/render_commands.h"
#include "renderer/render_resource_set.h"
#include "renderer/render_window.h"
#include "renderer/resource_generators.h"

namespace korvalin {

class ConfigValue;
class JobDispatcher;
class RenderDevice;
class RenderObjectManager;
class ResourceManager;
class ShaderLibraryLoader;
class ShaderManager;
class ThreadRegistry;
struct GpuFence;
struct ViewportTemplate;

// Makes the device of a renderer that draws, from allocator; the renderer destroys it with
// delete_object on the same allocator.
using MakeRenderDevice = RenderDevice* (*)(void* user, Allocator& allocator, JobDispatcher* jobs);

// What the render interface uses of the program that hosts it, filled by the application before
// it builds the interface.
struct RenderServices {
    // False with "-no-rendering": a null device, no thread.
    bool rendering_enabled = true;
    JobDispatcher* jobs = nullptr;
    ResourceManager* resources = nullptr;
    ThreadRegistry* threads = nullptr;
    // The render configuration the program runs with; the shader loaders compare against it.
    const char* render_config_name = "";
    // The renderer aspect ratio the application keeps (-1 follows the output target), read at
    // every render_world; null stands for -1.
    const f32* aspect_ratio = nullptr;
    // Null: the platform's device.
    MakeRenderDevice make_device = nullptr;
    void* make_device_user = nullptr;
    // The compiled settings' root and the user settings, which the render configuration's loads
    // read; both outlive the interface. Null user settings stand for an empty tree.
    BinaryConfigValue settings;
    ConfigValue* user_settings = nullptr;
    // Finds meshes of unit resources for the generators' mesh renderers; null: none are found.
    FindUnitMesh find_unit_mesh = nullptr;
};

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

// The main window's display as the application decided it from the settings and the user's
// choices; the renderer applies it and decides nothing.
struct DisplayChoice {
    bool vsync = false;
    bool fullscreen = false;
    // A borderless window covers the desktop; the size is the client area's when windowed.
    bool borderless = false;
    i32 width = 0;
    i32 height = 0;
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

// A function run on the render thread for a callback opcode, with the data it was registered
// with and the command's payload.
using RenderCallbackFunction = void (*)(void* data, u32 opcode, const void* payload);

class RenderInterface {
public:
    static constexpr u32 ring_capacity = CommandRing::default_capacity;

    explicit RenderInterface(const RenderServices& services);
    ~RenderInterface();
    RenderInterface(const RenderInterface&) = delete;
    RenderInterface& operator=(const RenderInterface&) = delete;

    bool rendering_enabled() const { return rendering_enabled_; }
    // The "renderer" thread's id in the thread registry; 0 without one.
    u32 thread_id() const { return thread_id_; }
    // The device commands run against: the platform's, or the null device without rendering.
    RenderDevice* device() const { return device_; }
    ShaderManager* shader_manager() const { return shader_manager_; }
    RenderResourceSet& resource_set() { return resource_set_; }
    LayerConfigs& layer_configs() { return layer_configs_; }
    const char* render_config_name() const { return services_.render_config_name; }

    // Devices. settings must live until the call returns.
    void initialize_device(const RenderDeviceSettings* settings);
    // What the device was initialised with, and the changes applied since.
    const RenderDeviceSettings& device_settings() const { return device_settings_; }
    // Null without rendering.
    RenderResourceContext* new_resource_context();
    // Marks each context pending and hands them to the render thread, eight to a command.
    void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts);
    // Waits until the context has been executed (at once for one never dispatched), then gives it
    // back to the device.
    void wait_for_resource_context(RenderResourceContext* context);
    RenderContext* new_render_context();
    void dispatch_render_context(RenderContext* context);
    void release_render_context(RenderContext* context);

    // Windows. Returns the swap-chain index; a fullscreen window takes the focus.
    u32 add_window(RenderWindow* window, bool fullscreen);
    void remove_window(RenderWindow* window, u32 swap_chain);
    // False without rendering, or when the window has no swap chain or its state cannot be read.
    bool is_fullscreen(bool& fullscreen, RenderWindow* window);
    // Of the swap chain's back buffer; 1280 by 720 for a size of zero or without rendering.
    void back_buffer_size(u32 swap_chain, u32& width, u32& height);
    // The display adapters with their outputs and modes, listed once when the device was made;
    // empty without rendering. Read-only afterwards, so the main thread reads it freely.
    const Array<DisplayAdapterInfo>& display_adapters() const { return display_adapters_; }

    // Worlds. world is the application's and only identifies the entry.
    void create_render_world(RenderWorld*& render_world, StateReflectionWriter*& writer,
                             u32 world_name, bool rendering);
    void register_world(const void* world, RenderWorld* render_world);
    // Hands the world's last stream over, then releases its render side; an unregistered world
    // changes nothing.
    void unregister_world(const void* world);
    // Hands the world's stream over to the render side and gives the writer a fresh one; the
    // stream of an inactive world is dropped.
    void update_render_world(const void* world, f32 render_time, f32 render_delta);
    // Renders the world's viewport with the camera and shading environment (render handles) into
    // the swap chain; nothing for an inactive world.
    void render_world(const void* world, u32 camera, u32 viewport, u32 shading_environment,
                      u32 swap_chain);

    // Frames and fences.
    void begin_frame();
    void end_frame();
    void present(u32 swap_chain);
    // Returns the fence's slot, which wait_for_fence takes once.
    i32 insert_fence();
    void wait_for_fence(i32 slot);
    // Returns once the render thread has executed every command posted before.
    void flush();
    // The presents the GPU may run behind the render thread; -1 for no limit.
    void set_max_frame_stacking(i32 frames);

    // Render-thread callbacks: the opcode of the function, the same for a function registered
    // again (its first data stays).
    u32 register_render_callback(RenderCallbackFunction function, void* data);
    // On the render thread.
    void call_render_callback(u32 opcode, const void* payload);

    // Posts one command; the payload's layout is the opcode's (render_commands.h).
    template <class Payload> void post_command(u32 opcode, const Payload& payload) {
        static_assert(sizeof(Payload) == 4 || sizeof(Payload) == 8 || sizeof(Payload) == 16 ||
                          sizeof(Payload) == 24 || sizeof(Payload) == 32 || sizeof(Payload) == 40 ||
                          sizeof(Payload) == 72,
                      "not a payload size of the ring");
        struct Record {
            RenderCommand header;
            Payload payload;
        } record{{opcode, u32(sizeof(Record))}, payload};
        static_assert(sizeof(Record) == 8 + sizeof(Payload));
        ring_->post(&record.header);
    }

    // The render configuration, main thread only. A full load flushes and reads, in this order:
    // "render_settings" (with the settings file's overrides, then the user's values, which
    // read_renderer_settings completes), the user's "texture_settings", "win_caps" (initial),
    // "shader_pass_flags" (initial), "global_resources", "layer_configs" with "velmor_debug",
    // "shader_libraries", "resource_generators", "viewports" (initial) and "lookup_tables". The
    // GPU frees the old global resources before it creates the new ones. Without rendering only
    // the pass flags and the templates load. A configuration that is absent or damaged loads as
    // an empty one, with a message.
    void load_render_config(u64 name, RenderConfigLoad mode);
    // Releases the global resources and generators, the templates and the library groups; the
    // settings, caps, pass flags and layer configurations stay.
    void unload_render_config();
    // The loaded configuration's root; nil before the first load and for an empty one.
    BinaryConfigValue render_config() const { return render_config_root_; }
    // Fills the renderer's keys the user settings lack (each from the settings file's
    // "win32"."renderer" when it has the key's type, else its default; "screen_resolution"
    // whenever it is not an array), and completes the user's "render_settings" object with the
    // configuration's defaults. Makes user an object first.
    void read_renderer_settings(ConfigValue& user);
    // Applies the display the application chose to the main window and its swap chain (vsync to
    // swap_chain), then reloads the render configuration. An output the device lacks changes
    // nothing.
    void apply_renderer_settings(u32 swap_chain, const DisplayChoice& display);
    // Posts a change of one setting or cap, given as text, to the render thread; both texts are
    // copied. A name the store lacks is logged there.
    void set_render_setting(RenderSettingStore store, const char* name, const char* value);
    // After a flush: the value in the store; type none for a name it lacks.
    RenderSettingValue render_setting(RenderSettingStore store, const char* name);
    // Adds the built-in layer configuration "velmor_debug" to the layer configurations.
    void add_debug_layer_config();
    // Replaces the viewport templates with the members of the render configuration's
    // "viewports" object, plus the built-in "velmor_debug", sorted by IdHash32 name.
    void load_viewport_templates(const BinaryConfigValue& viewports);
    // Frees every template; the viewports made from them must be gone.
    void release_viewport_templates();
    // The template named by the IdHash32 name; null when there is none.
    ViewportTemplate* viewport_template(u32 name);

private:
    struct RenderWorldEntry {
        const void* world;
        RenderWorld* render_world;
        StateReflectionWriter* writer;
        bool active;
    };
    struct RenderCallback {
        RenderCallbackFunction function;
        void* data;
    };
    class ResizeListener;

    static void render_thread_main(void* data);
    void execute_command(const RenderCommand* command);
    void update_world(const UpdateWorldPayload& update);
    void gpu_fence_step();
    void set_render_setting_now(const SetRenderSettingPayload& setting);
    void run_lookup_table(u32 generator);
    // The load steps of render_config.cpp.
    void load_settings_and_caps(BinaryConfigValue root, RenderConfigLoad mode);
    void post_setting_overrides(BinaryConfigValue overrides, RenderSettingStore store);
    RenderWindow* main_window() const;
    // Waits for the event; on the thread that built the interface, pumps the windows' messages in
    // 1 ms steps meanwhile.
    void wait_pumping(Event& event);
    void wait_pumping(RenderResourceContext& context);
    // Under the world lock.
    RenderWorldEntry* find_world(const void* world);
    void destroy_world(RenderWorld* render_world, StateReflectionWriter* writer);

    ProxyAllocator allocator_;
    RenderServices services_;
    RenderDeviceSettings device_settings_;
    RenderDevice* device_ = nullptr;
    u64 render_config_ = 0;
    BinaryConfigValue render_config_root_;
    ShaderManager* shader_manager_ = nullptr;
    ShaderLibraryLoader* shader_library_loader_ = nullptr;
    CommandRing* ring_ = nullptr;
    RenderCommand* scratch_ = nullptr;
    ResizeListener* resize_listener_ = nullptr;
    PodArray<RenderWindow*> windows_;
    Array<DisplayAdapterInfo> display_adapters_;
    PodArray<GpuFence*> gpu_fences_;
    u32 gpu_fence_index_ = 0;
    bool rendering_enabled_;
    bool stop_ = false; // set and read by the render thread only
    PodArray<RenderWorldEntry> worlds_;
    Mutex world_lock_;
    RenderObjectManager* object_manager_ = nullptr;
    PodArray<Event*> fences_;
    Mutex fence_lock_;
    RenderResourceSet resource_set_;
    LayerConfigs layer_configs_;
    ResourceGenerators resource_generators_;
    struct ViewportTemplateEntry {
        u32 name;
        ViewportTemplate* viewport_template;
    };
    PodArray<ViewportTemplateEntry> viewport_templates_;
    u32 thread_id_ = 0;
    u32 owner_thread_;
    PodArray<RenderCallback> callbacks_;
    Mutex callback_lock_;
};

} // namespace korvalin
