/*
 * Works out the main window, the render device and the display mode from the command line, the
 * program's settings and the user's own settings. The usual lookup prefers a user value of the
 * right kind, then the "win32" "renderer" part of the settings, then a built-in default. Opening
 * the window may shrink its size to what the display can show and stores the smaller size in the
 * user's settings, where a later display_choice finds it. The window and the renderer are started
 * separately, and both must exist before the window is registered with the renderer.
 */
#include "application/display_settings.h"

#include "application/application_options.h"
#include "application/application_services.h"
#include "application/user_settings.h"
#include "application/win32/window.h"
#include "foundation/config/config_value.h"
#include "foundation/log.h"
#include "foundation/threads/thread_pool.h"
#include "renderer/core/render_globals.h"
#include "renderer/d3d11/display_adapters.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/render_interface.h"

namespace korvalin {

namespace {

BinaryConfigValue renderer_settings(BinaryConfigValue settings) {
    return settings.get("win32").get("renderer");
}

// The user's integer when there is one, else the settings' integer, else fallback. The user's
// value is read at once: reading another user setting may move it.
i32 integer_setting(BinaryConfigValue renderer, ConfigValue& user, const char* key, i32 fallback) {
    const ConfigValue& value = user_setting(user, key);
    // A user value of another kind is passed over, not converted: the text "1" under
    // "adapter_index" leaves the choice to the settings.
    return value.kind() == ConfigKind::integer ? value.as_int()
                                               : renderer.get(key).to_int(fallback);
}

// The same order of preference as integer_setting, with the same need to use the reference before
// the next lookup. An integer 1 is not a boolean here, so the settings decide.
bool bool_setting(BinaryConfigValue renderer, ConfigValue& user, const char* key, bool fallback) {
    const ConfigValue& value = user_setting(user, key);
    return value.kind() == ConfigKind::boolean ? value.as_bool()
                                               : renderer.get(key).to_bool(fallback);
}

// -1 leaves the choice to the renderer.
f32 aspect_ratio_setting(BinaryConfigValue renderer, ConfigValue& user) {
    const ConfigValue& value = user_setting(user, "aspect_ratio");
    if (value.kind() == ConfigKind::number)
        return value.as_float();
    // A ratio written as a whole number, such as 2, has the integer kind. Without this branch it
    // would be ignored in favour of the settings.
    if (value.kind() == ConfigKind::integer)
        return f32(value.as_int());
    return renderer.get("aspect_ratio").to_float(-1.0f);
}

// Used both to fit the window to its display and to start the device, so both work with the same
// adapter and output. The debug switch is read from the settings alone; a user value for it has no
// effect.
RenderDeviceSettings device_settings(BinaryConfigValue renderer, ConfigValue& user) {
    RenderDeviceSettings device;
    device.adapter_index = integer_setting(renderer, user, "adapter_index", 0);
    device.fullscreen_output = integer_setting(renderer, user, "fullscreen_output", 0);
    device.debug = renderer.get("d3d_debug").to_bool(false);
    device.vsync = bool_setting(renderer, user, "vsync", false);
    return device;
}

// A user's false does not turn off a borderless window that the settings ask for.
bool borderless_setting(BinaryConfigValue renderer, ConfigValue& user) {
    return user_setting(user, "borderless_fullscreen").as_bool() ||
           renderer.get("borderless_fullscreen").to_bool(false);
}

// Element i of the user's "screen_resolution" when that is an array at all (an element that is
// no integer gives fallback and is added as nil), else of the settings' array.
i32 resolution_setting(BinaryConfigValue renderer, ConfigValue& user, u32 i, i32 fallback) {
    ConfigValue& chosen = user_setting(user, "screen_resolution");
    // Once the user's value is an array, the settings' array is not consulted for any element.
    // With a user array of just 1600 and settings of 1280 by 720, element 1 gives the fallback and
    // not 720.
    if (chosen.kind() == ConfigKind::array) {
        const ConfigValue& element = chosen.element(i);
        return element.kind() == ConfigKind::integer ? element.as_int() : fallback;
    }
    return renderer.get("screen_resolution").element(i).to_int(fallback);
}

// False when the value fits; else it becomes the largest and that is logged.
bool limit_to_display(i32& value, u32 largest, const char* axis) {
    // Both sides are widened to 64 bits because comparing i32 with u32 directly would turn a
    // negative value into a huge one: -1 would become 4294967295 and count as too large.
    if (i64(value) <= i64(largest))
        return false;
    log_info("Application", "Given resolution %s (%d) larger than the maximum for the display (%d)",
             axis, value, i32(largest));
    value = i32(largest);
    return true;
}

// Shrinks the size to the largest mode of the device's output and keeps what it became as the
// user's resolution. A display that cannot be asked leaves the size as it is.
void fit_display(const RenderDeviceSettings& device, ConfigValue& user, i32& width, i32& height) {
    // Each axis is cut on its own, without keeping the proportions: 3840 by 1080 on a display
    // whose largest mode is 1920 by 1200 becomes 1920 by 1080.
    u32 largest_width = 0, largest_height = 0;
    if (!max_display_resolution(largest_width, largest_height, u32(device.adapter_index),
                                u32(device.fullscreen_output)))
        return;
    bool reduced = limit_to_display(width, largest_width, "width");
    // The call stands to the left of ||, so the height is checked even when the width has already
    // been reduced. The other way round, short-circuiting would skip it.
    reduced = limit_to_display(height, largest_height, "height") || reduced;
    if (!reduced)
        return;
    ConfigValue& resolution = user_setting(user, "screen_resolution");
    // Clears the old value first, so that nothing of it remains beside the two new elements. This
    // is reached only after a reduction; a size that fits is never written to the user's settings.
    resolution.reset();
    resolution.element(0).set_int(width);
    resolution.element(1).set_int(height);
}

const char* window_name(BinaryConfigValue settings) {
    return settings.get("win32").get("window_name").to_string("Application");
}

} // namespace

// Picks one of three windows, in this order: a child of the window given on the command line, a
// borderless one over the whole screen, or an ordinary one. The first two ignore the size,
// position and title options. The returned window can lack a handle, since a failure to open it is
// logged and does not stop the program.
Window* open_main_window(Allocator& allocator, const ApplicationOptions& options,
                         BinaryConfigValue settings, ConfigValue& user) {
    BinaryConfigValue renderer = renderer_settings(settings);
    i32 desktop_width = window::system_metric(window::SystemMetric::screen_width);
    i32 desktop_height = window::system_metric(window::SystemMetric::screen_height);

    bool visible = !options.thumbnail_server && !options.viewport_provider;
    Window* main =
        started(make_object<Window>(allocator, allocator, true, visible, options.viewport_provider),
                "the main window");

    if (options.parent_window != 0) {
        main->create_child(window::WindowHandle(options.parent_window));
    } else if (borderless_setting(renderer, user)) {
        main->create(window_name(settings), 0, 0, desktop_width, desktop_height,
                     window::style::popup_window);
    } else {
        i32 width = options.rect_width, height = options.rect_height;
        // Width and height fall back separately, as -1 means not given. With only a width of 800
        // on the command line and 1280 by 720 in the settings, the window becomes 800 by 720.
        if (width == -1)
            width = resolution_setting(renderer, user, 0, desktop_width);
        if (height == -1)
            height = resolution_setting(renderer, user, 1, desktop_height);
        // This runs before any render device exists; the device settings serve only to name the
        // adapter and output to ask. A size from the command line is limited too, and if reduced
        // it is stored as the user's resolution.
        fit_display(device_settings(renderer, user), user, width, height);
        const char* title =
            options.window_title.empty() ? window_name(settings) : options.window_title.c_str();
        u32 style = 0;
        // Only the user's settings can ask for this. The desktop size replaces whatever was worked
        // out above, while the position still comes from the command line.
        if (user_setting(user, "popup_window").as_bool()) {
            width = desktop_width;
            height = desktop_height;
            style = window::style::popup_window;
        }
        main->create(title, options.rect_x, options.rect_y, width, height, style);
    }
    if (main->handle() == window::no_window)
        log_info("Application", "Cannot open the main window; it stays without a handle.");
    return main;
}

// The render globals are created before the interface and its thread, so neither runs without
// them. The device is initialized last, after the thread pool has been told about the render
// thread.
RenderInterface* start_renderer(const RenderServices& services, Allocator& statics,
                                ThreadPool& pool, BinaryConfigValue settings, ConfigValue& user) {
    create_render_globals();
    RenderInterface* render_interface =
        started(make_object<RenderInterface>(statics, services), "the renderer");
    // An id of 0 registers nothing with the pool.
    if (u32 render_thread = render_interface->thread_id())
        pool.register_current_thread(render_thread);
    pool.set_plain_wait(false);
    RenderDeviceSettings device = device_settings(renderer_settings(settings), user);
    render_interface->initialize_device(&device);
    return render_interface;
}

// Gives -1 when neither the user nor the settings name a ratio, which leaves the choice to the
// renderer.
f32 screen_aspect_ratio(BinaryConfigValue settings, ConfigValue& user) {
    return aspect_ratio_setting(renderer_settings(settings), user);
}

// Needs the window from open_main_window and the renderer from start_renderer. The window starts
// windowed unless the user or the settings ask for fullscreen.
u32 register_main_window(RenderInterface& renderer, Window* main, BinaryConfigValue settings,
                         ConfigValue& user) {
    bool fullscreen = bool_setting(renderer_settings(settings), user, "fullscreen", false);
    return renderer.add_window(main, fullscreen);
}

// Reads the settings afresh at each call, so it reflects user values changed since the window was
// opened, including a resolution that fit_display reduced. The size options of the command line
// are not consulted. A null main window is accepted and gives fullscreen as false.
DisplayChoice display_choice(const Window* main, BinaryConfigValue settings, ConfigValue& user) {
    BinaryConfigValue renderer = renderer_settings(settings);
    i32 desktop_width = window::system_metric(window::SystemMetric::screen_width);
    i32 desktop_height = window::system_metric(window::SystemMetric::screen_height);
    DisplayChoice display;
    display.vsync = bool_setting(renderer, user, "vsync", false);
    // A child main window follows its parent: it is never made fullscreen.
    bool top_level = main && main->parent() == window::no_window;
    display.fullscreen = top_level && bool_setting(renderer, user, "fullscreen", false);
    display.borderless = borderless_setting(renderer, user);
    // A borderless window covers the desktop, as in open_main_window, so a configured resolution
    // counts only without it.
    display.width =
        display.borderless ? desktop_width : resolution_setting(renderer, user, 0, desktop_width);
    display.height =
        display.borderless ? desktop_height : resolution_setting(renderer, user, 1, desktop_height);
    return display;
}

} // namespace korvalin
