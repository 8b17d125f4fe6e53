#include "renderer/render_interface.h"

#include "application/seam_trace.h"
#include "application/win32/window.h"
#include "foundation/config/config_value.h"

namespace korvalin {

namespace {

// The member of the user settings' root, without adding it as reading a user setting does.
const ConfigValue* user_value(const ConfigValue* tree, const char* key) {
    const ConfigObject* root = tree ? tree->object() : nullptr;
    if (!root)
        return nullptr;
    ConfigObjectIterator found = root->find(key);
    return found == root->end() ? nullptr : &found->value;
}

bool user_bool(const ConfigValue* tree, const char* key, bool current) {
    const ConfigValue* value = user_value(tree, key);
    return value && value->kind() == ConfigKind::boolean ? value->as_bool() : current;
}

} // namespace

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

u32 RenderInterface::add_window(Window* window, bool fullscreen) {
    seam_trace("RenderInterface::add_window");
    if (!window)
        return 0;
    if (window->is_main())
        main_window_ = window;
    if (fullscreen) {
        window->set_mouse_focus(true);
        window->set_focus();
        window::set_fullscreen(window->handle(), true, u32(device_.adapter_index),
                               u32(device_.fullscreen_output));
    }
    return 0;
}

void RenderInterface::remove_window(Window* window, u32) {
    seam_trace("RenderInterface::remove_window");
    if (window == main_window_)
        main_window_ = nullptr;
}

void RenderInterface::back_buffer_size(u32, u32& width, u32& height) {
    width = 1280;
    height = 720;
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

void RenderInterface::apply_renderer_settings(u32, ConfigValue* user_settings) {
    seam_trace("RenderInterface::apply_renderer_settings");
    device_.vsync = user_bool(user_settings, "vsync", device_.vsync);
    // A child main window follows its parent's size and keeps its child style.
    Window* main = main_window_;
    if (main && main->parent() == window::no_window) {
        window::WindowHandle handle = main->handle();
        bool borderless = user_bool(user_settings, "borderless_fullscreen",
                                    window::window_style(handle) == window::style::popup_window);
        bool fullscreen = user_bool(user_settings, "fullscreen", window::is_fullscreen(handle));
        // The windowed place is the one to change; fullscreen comes back over it.
        window::set_fullscreen(handle, false, 0, 0);
        i32 width = main->width(), height = main->height();
        // A borderless window covers the desktop, as it does when the program starts.
        if (borderless) {
            width = window::system_metric(window::SystemMetric::screen_width);
            height = window::system_metric(window::SystemMetric::screen_height);
        } else if (const ConfigValue* resolution = user_value(user_settings, "screen_resolution")) {
            const ConfigValue& w = config_value_array_element(*resolution, 0);
            const ConfigValue& h = config_value_array_element(*resolution, 1);
            if (w.kind() == ConfigKind::integer && h.kind() == ConfigKind::integer) {
                width = w.as_int();
                height = h.as_int();
            }
        }
        window::set_window_style(handle, borderless ? window::style::popup_window
                                                    : window::style::overlapped_window);
        main->set_size_centered(width, height, nullptr, borderless);
        if (fullscreen)
            window::set_fullscreen(handle, true, u32(device_.adapter_index),
                                   u32(device_.fullscreen_output));
        main->pump_messages();
    }
    load_render_config(render_config_, 3);
}

void RenderInterface::set_render_setting(u32, const char*, const char*) {
    seam_trace("RenderInterface::set_render_setting");
}

ViewportTemplate* RenderInterface::viewport_template(u32) {
    return nullptr;
}

} // namespace korvalin
