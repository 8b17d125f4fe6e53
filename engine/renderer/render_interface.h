// RenderInterface: the only door from the game side into the renderer: its thread, windows and
// swap chains, render worlds, frames and fences, settings and viewport templates.
//
// Built by the application from its statics allocator after the render tables, destroyed before
// them. Main thread only. Nothing fails: operations that would need the render thread return at
// once.
#pragma once

#include "renderer/d3d11/render_device_settings.h"
#include "renderer/render_window.h"

namespace korvalin {

class Application;
class Camera;
class RenderWorld;
class ShadingEnvironment;
class StateReflectionWriter;
class Viewport;
class ViewportTemplate;
class World;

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

// Stands in until the renderer is built: behaves as the renderer does without rendering: no
// thread, no swap chains, fences that complete at once, frames that record nothing, and no render
// settings or capabilities to read. It keeps the device settings it is given and does the window
// side of a swap chain for the main window: fullscreen on the device's output through the window
// layer, and the display the application chose.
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
    u32 add_window(RenderWindow* window, bool fullscreen);
    void remove_window(RenderWindow* window, u32 swap_chain);
    // 1280 by 720 when the back buffer reports zero or there is none.
    void back_buffer_size(u32 swap_chain, u32& width, u32& height);
    // False when the state cannot be read (here: any window but the main one); otherwise
    // fullscreen tells whether the window's swap chain is in fullscreen state.
    bool is_fullscreen(RenderWindow* window, bool& fullscreen);

    // Both outputs are null without render worlds.
    void create_render_world(RenderWorld*& render_world, StateReflectionWriter*& writer,
                             u32 world_name, bool rendering);
    void register_world(World* world, RenderWorld* render_world);
    void unregister_world(World* world);
    // Hands the world's state-reflection stream to the render side, without drawing.
    void update_render_world(World* world);
    // Hands the stream over too, then posts the drawing of the world into the swap chain.
    void render_world(World* world, Camera* camera, Viewport* viewport,
                      ShadingEnvironment* shading_environment, u32 swap_chain);

    void begin_frame();
    void end_frame();
    void present(u32 swap_chain);
    // Returns the fence's slot, which wait_for_fence takes once.
    i32 insert_fence();
    void wait_for_fence(i32 slot);

    // mode 0: the first load at start-up; 3: a reload after new user settings.
    void load_render_config(u64 name, i32 mode);
    void unload_render_config();
    // Applies the display to the device and to the main window (swap_chain): fullscreen is left
    // before the window is restyled and resized and entered after; then the render configuration
    // is reloaded.
    void apply_renderer_settings(u32 swap_chain, const DisplayChoice& display);
    // store: non-zero for the render settings, zero for the render caps. Both texts are copied.
    void set_render_setting(u32 store, const char* name, const char* value);
    // store: non-zero for the render settings, zero for the render caps. A name that has no
    // value gives type none. A string lives as long as the render configuration.
    RenderSettingValue render_setting(u32 store, const char* name);
    // The frames the main thread may record ahead of the render thread; -1 for no limit.
    void set_max_frame_stacking(i32 frames);
    // The template named by the IdHash32 name; null without a render configuration.
    ViewportTemplate* viewport_template(u32 name);

private:
    RenderDeviceSettings device_;
    // The main window's swap chain is the only one whose window side is kept.
    RenderWindow* main_window_ = nullptr;
    u64 render_config_ = 0;
};

} // namespace korvalin
