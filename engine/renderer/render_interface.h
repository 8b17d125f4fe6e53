// RenderInterface: the only door from the game side into the renderer. It owns the render device,
// the "renderer" thread with its command ring, the windows' swap chains, the fences through which
// other threads wait for the render thread, the GPU-fence ring that bounds how far the GPU may
// lag and the render-thread callbacks. Everything else it hands out through a manager of its
// kind: resources() the device's contexts, the global render resources, layer configurations,
// resource generators and viewport templates; shader_manager() the shaders; config() the render
// configuration and settings; worlds() the registered worlds.
//
// Every game-side operation runs on the calling thread and reaches the render thread only by
// posting commands into the ring (executed in order) and waiting on fences. The main thread reads
// state the render thread writes only after a flush. Without rendering ("-no-rendering") the
// interface runs a null device with no thread, no ring and no swap chains, and every operation
// that would post returns at once: add_window and insert_fence give 0, new_resource_context null,
// back_buffer_size 1280 by 720.
//
// Ownership: the application builds one after the render tables and destroys it before them; the
// interface owns everything above, its managers included, and allocates it from its
// "RenderInterface" allocator. Windows and worlds belong to the application: a window stays alive
// from add_window to remove_window, a world from register_world to unregister_world.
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
#include "renderer/core/command_ring.h"
#include "renderer/core/render_commands.h"
#include "renderer/core/render_window.h"
#include "renderer/d3d11/display_adapters.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/render_config.h"
#include "renderer/render_resources.h"
#include "renderer/render_worlds.h"

namespace korvalin {

class ConfigValue;
class JobDispatcher;
class RenderDevice;
class RenderObjectManager;
class ResourceManager;
class ShaderManager;
class ThreadRegistry;
struct GpuFence;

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
    // The managers of each kind of thing the renderer holds.
    RenderResources& resources() const { return *resources_; }
    ShaderManager* shader_manager() const { return shader_manager_; }
    RenderConfig& config() const { return *config_; }
    RenderWorlds& worlds() const { return *worlds_; }
    // What the application handed over; the managers read it.
    const RenderServices& services() const { return services_; }
    // Null without a job system.
    JobDispatcher* jobs() const { return services_.jobs; }
    const char* render_config_name() const { return services_.render_config_name; }

    // Devices. settings must live until the call returns.
    void initialize_device(const RenderDeviceSettings* settings);
    // What the device was initialised with, and the changes applied since.
    const RenderDeviceSettings& device_settings() const { return device_settings_; }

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

    // Frames and fences.
    void begin_frame();
    void end_frame();
    void present(u32 swap_chain);
    // Returns the fence's slot, which wait_for_fence takes once.
    i32 insert_fence();
    void wait_for_fence(i32 slot);
    // Returns once the render thread has executed every command posted before.
    void flush();
    // Waits for the event or until the context has been executed; on the thread that built the
    // interface, pumps the windows' messages in 1 ms steps meanwhile.
    void wait_pumping(Event& event);
    void wait_pumping(RenderResourceContext& context);
    // The presents the GPU may run behind the render thread: -1 for no limit, else 0 to
    // max_frame_stacking, one GPU fence each; any negative count is no limit, a larger one is
    // that maximum.
    void set_max_frame_stacking(i32 frames);
    // Far more than a swap chain queues: further frames in flight would only add latency.
    static constexpr i32 max_frame_stacking = 16;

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

    // Applies the display the application chose to the main window and its swap chain (vsync to
    // swap_chain), then reloads the render configuration. An output the device lacks changes
    // nothing.
    void apply_renderer_settings(u32 swap_chain, const DisplayChoice& display);

private:
    struct RenderCallback {
        RenderCallbackFunction function;
        void* data;
    };
    class ResizeListener;

    static void render_thread_main(void* data);
    void execute_command(const RenderCommand* command);
    void gpu_fence_step();
    RenderWindow* main_window() const;

    ProxyAllocator allocator_;
    RenderServices services_;
    RenderDeviceSettings device_settings_;
    RenderDevice* device_ = nullptr;
    RenderResources* resources_ = nullptr;
    ShaderManager* shader_manager_ = nullptr;
    RenderConfig* config_ = nullptr;
    RenderWorlds* worlds_ = nullptr;
    CommandRing* ring_ = nullptr;
    RenderCommand* scratch_ = nullptr;
    ResizeListener* resize_listener_ = nullptr;
    PodArray<RenderWindow*> windows_;
    Array<DisplayAdapterInfo> display_adapters_;
    PodArray<GpuFence*> gpu_fences_;
    u32 gpu_fence_index_ = 0;
    bool rendering_enabled_;
    bool stop_ = false; // set and read by the render thread only
    RenderObjectManager* object_manager_ = nullptr;
    PodArray<Event*> fences_;
    Mutex fence_lock_;
    u32 thread_id_ = 0;
    u32 owner_thread_;
    PodArray<RenderCallback> callbacks_;
    Mutex callback_lock_;
};

} // namespace korvalin
