#include "renderer/render_interface.h"

#include "foundation/seam_trace.h"
#include "platform/window/window_layer.h"

namespace korvalin {

RenderInterface::RenderInterface(Application*) {
    seam_trace("RenderInterface::RenderInterface");
}

RenderInterface::~RenderInterface() {
    seam_trace("RenderInterface::~RenderInterface");
}

void RenderInterface::initialize_device(const RenderDeviceSettings* settings) {
    seam_trace("RenderInterface::initialize_device");
    if (settings)
        device_ = *settings;
}

u32 RenderInterface::add_window(RenderWindow* window, bool fullscreen) {
    seam_trace("RenderInterface::add_window");
    if (!window)
        return 0;
    if (window->is_main())
        main_window_ = window;
    if (fullscreen) {
        window->take_focus();
        window::set_fullscreen(window->handle(), true, u32(device_.adapter_index),
                               u32(device_.fullscreen_output));
    }
    return 0;
}

void RenderInterface::remove_window(RenderWindow* window, u32) {
    seam_trace("RenderInterface::remove_window");
    if (window == main_window_)
        main_window_ = nullptr;
}

void RenderInterface::back_buffer_size(u32, u32& width, u32& height) {
    width = 1280;
    height = 720;
}

bool RenderInterface::is_fullscreen(RenderWindow* window, bool& fullscreen) {
    fullscreen = false;
    if (!window || window != main_window_)
        return false;
    fullscreen = window::is_fullscreen(window->handle());
    return true;
}

void RenderInterface::create_render_world(RenderWorld*& render_world,
                                          StateReflectionWriter*& writer, u32, bool) {
    seam_trace("RenderInterface::create_render_world");
    render_world = nullptr;
    writer = nullptr;
}

void RenderInterface::register_world(World*, RenderWorld*) {
    seam_trace("RenderInterface::register_world");
}

void RenderInterface::unregister_world(World*) {
    seam_trace("RenderInterface::unregister_world");
}

void RenderInterface::update_render_world(World*) {
    seam_trace("RenderInterface::update_render_world");
}

void RenderInterface::render_world(World*, Camera*, Viewport*, ShadingEnvironment*, u32) {
    seam_trace("RenderInterface::render_world");
}

void RenderInterface::begin_frame() {
    seam_trace("RenderInterface::begin_frame");
}

void RenderInterface::end_frame() {
    seam_trace("RenderInterface::end_frame");
}

void RenderInterface::present(u32) {
    seam_trace("RenderInterface::present");
}

i32 RenderInterface::insert_fence() {
    seam_trace("RenderInterface::insert_fence");
    return 0;
}

void RenderInterface::wait_for_fence(i32) {
    seam_trace("RenderInterface::wait_for_fence");
}

void RenderInterface::load_render_config(u64 name, i32) {
    seam_trace("RenderInterface::load_render_config");
    render_config_ = name;
}

void RenderInterface::unload_render_config() {
    seam_trace("RenderInterface::unload_render_config");
}

void RenderInterface::apply_renderer_settings(u32, const DisplayChoice& display) {
    seam_trace("RenderInterface::apply_renderer_settings");
    device_.vsync = display.vsync;
    if (RenderWindow* main = main_window_) {
        window::WindowHandle handle = main->handle();
        window::set_fullscreen(handle, false, 0, 0);
        main->set_display(display.borderless, display.width, display.height);
        if (display.fullscreen)
            window::set_fullscreen(handle, true, u32(device_.adapter_index),
                                   u32(device_.fullscreen_output));
        main->pump_messages();
    }
    load_render_config(render_config_, 3);
}

void RenderInterface::set_render_setting(u32, const char*, const char*) {
    seam_trace("RenderInterface::set_render_setting");
}

RenderSettingValue RenderInterface::render_setting(u32, const char*) {
    return {};
}

void RenderInterface::set_max_frame_stacking(i32) {
    seam_trace("RenderInterface::set_max_frame_stacking");
}

ViewportTemplate* RenderInterface::viewport_template(u32) {
    return nullptr;
}

} // namespace korvalin
