// RenderInterface: the only door from the game side into the renderer: its thread, windows and
// swap chains, render worlds, frames and fences, settings and viewport templates.
//
// Built by the application from its statics allocator after the render tables, destroyed before
// them. Main thread only. Nothing fails: operations that would need the render thread return at
// once.
#pragma once

#include "renderer/d3d11/render_device_settings.h"

namespace korvalin {

class Application;
class ConfigValue;
class RenderWorld;
class StateReflectionWriter;
class ViewportTemplate;
class Window;
class World;

// Stands in until the renderer is built: behaves as the renderer does without rendering: no
// thread, no swap chains, fences that complete at once and frames that record nothing. It keeps
// the device settings it is given and does the window side of a swap chain for the main window
// through the window layer: fullscreen on the device's output, and the user settings re-applied.
class RenderInterface {
public:
    explicit RenderInterface(Application* application);
    ~RenderInterface();
    RenderInterface(const RenderInterface&) = delete;
    RenderInterface& operator=(const RenderInterface&) = delete;

    // The id of the "renderer" thread in the thread registry; 0 when there is none.
    u32 thread_id() const { return 0; }

    // settings must live until the call returns; the device keeps a copy.
    void initialize_device(const RenderDeviceSettings* settings);
    // What the device was initialised with, and the changes re-applied since.
    const RenderDeviceSettings& device_settings() const { return device_; }

    // Returns the window's swap-chain index; 0 without swap chains. A fullscreen window takes
    // the mouse and the keyboard focus and covers the device's fullscreen output.
    u32 add_window(Window* window, bool fullscreen);
    void remove_window(Window* window, u32 swap_chain);
    // 1280 by 720 when the back buffer reports zero or there is none.
    void back_buffer_size(u32 swap_chain, u32& width, u32& height);

    // Both outputs are null without render worlds.
    void create_render_world(RenderWorld*& render_world, StateReflectionWriter*& writer,
                             u32 world_name, bool rendering);
    void register_world(World* world, RenderWorld* render_world);
    void unregister_world(World* world);

    void begin_frame();
    void end_frame();
    void present(u32 swap_chain);
    // Returns the fence's slot, which wait_for_fence takes once.
    i32 insert_fence();
    void wait_for_fence(i32 slot);

    // mode 0: the first load at start-up; 3: a reload after new user settings.
    void load_render_config(u64 name, i32 mode);
    void unload_render_config();
    // Re-applies the user settings' "vsync", "screen_resolution", "borderless_fullscreen" and
    // "fullscreen" to the device and to the main window (swap_chain), then reloads the render
    // configuration. A key that is absent, or not of its kind, leaves that choice as it is; a
    // borderless window covers the desktop; a child main window is left as it is. The tree is
    // only read.
    void apply_renderer_settings(u32 swap_chain, ConfigValue* user_settings);
    // store: non-zero for the render settings, zero for the render caps. Both texts are copied.
    void set_render_setting(u32 store, const char* name, const char* value);
    // The template named by the IdHash32 name; null without a render configuration.
    ViewportTemplate* viewport_template(u32 name);

private:
    RenderDeviceSettings device_;
    // The main window's swap chain is the only one whose window side is kept.
    Window* main_window_ = nullptr;
    u64 render_config_ = 0;
};

} // namespace korvalin
