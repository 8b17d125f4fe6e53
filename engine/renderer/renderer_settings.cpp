// The renderer's side of the user settings and single render settings (RenderConfig), and the main
// window's display (RenderInterface).
#include "foundation/config/config_value.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"
#include "platform/window/window_layer.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_device.h"
#include "renderer/render_config.h"
#include "renderer/render_interface.h"

namespace korvalin {

namespace {

// Clears the whole screen's drawing after a window changed its style; the window layer redraws
// what it owns itself, so there is nothing to do here.
void invalidate_whole_screen() {}

} // namespace

// Gives the first window flagged as main, or null when none is; apply_renderer_settings checks for
// null each time it asks.
RenderWindow* RenderInterface::main_window() const {
    for (RenderWindow* window : windows_) {
        if (window->is_main())
            return window;
    }
    return nullptr;
}

// Completes the user settings in place: a value already there is kept, a missing one comes from
// the "win32" renderer settings, and failing that from the fallback given here. With vsync true in
// the user settings and false in the renderer's, vsync stays true; a missing fullscreen takes the
// renderer's value, or false.
void RenderConfig::read_renderer_settings(ConfigValue& user) {
    // Settings of another kind are discarded whole, since the member lookups below need an object.
    if (user.kind() != ConfigKind::object) {
        user.reset();
        user.make_object();
    }
    BinaryConfigValue renderer = renderer_.services().settings.get("win32").get("renderer");
    // Each reference is used before the next member is looked up, which may move it.
    if (ConfigValue& value = user.member("aspect_ratio"); value.is_nil())
        config_value_set_number(value, renderer.get("aspect_ratio").to_float(-1.0f));
    for (const char* key : {"adapter_index", "fullscreen_output"}) {
        if (ConfigValue& value = user.member(key); value.is_nil())
            value.set_int(renderer.get(key).to_int(0));
    }
    for (const char* key : {"fullscreen", "borderless_fullscreen", "vsync"}) {
        if (ConfigValue& value = user.member(key); value.is_nil())
            value.set_bool(renderer.get(key).to_bool(false));
    }
    // Tested for being an array rather than for nil, so a value of another kind is replaced too.
    // Width is element 0 and height element 1, each falling back on its own to the system's screen
    // size: with 1280, 720 in the renderer settings, the user gets 1280, 720.
    if (ConfigValue& value = user.member("screen_resolution"); value.kind() != ConfigKind::array) {
        BinaryConfigValue given = renderer.get("screen_resolution");
        i32 width =
            given.element(0).to_int(window::system_metric(window::SystemMetric::screen_width));
        i32 height =
            given.element(1).to_int(window::system_metric(window::SystemMetric::screen_height));
        value.reset();
        value.make_array();
        value.push_back().set_int(width);
        value.push_back().set_int(height);
    }
    ConfigValue& render = user.member("render_settings");
    if (render.kind() != ConfigKind::object) {
        render.reset();
        render.make_object();
    }
    merge_config_value(render, root_.get("render_settings"));
}

// Switches the main window's display mode, then sets vsync and reloads the render config. Window
// calls run here while device changes are posted, so the flushes between them keep the two sides
// in step; each one blocks until the render thread has caught up.
void RenderInterface::apply_renderer_settings(u32 swap_chain, const DisplayChoice& display) {
    flush();
    device_settings_.vsync = display.vsync;
    u32 output = u32(device_settings_.fullscreen_output);
    flush();
    // Without rendering the device isn't asked, and the window changes below still run.
    if (rendering_enabled_ && !device_->has_output(output)) {
        log_info("RenderInterface", "The adapter has no output %u: the display stays as it is",
                 output);
        return;
    }
    if (RenderWindow* main = main_window()) {
        window::WindowHandle handle = main->handle();
        if (display.fullscreen) {
            // Fullscreen is left first, so the new size is set on an ordinary window before it
            // enters fullscreen again.
            window::set_fullscreen(handle, false, 0, 0);
            main->set_display(display.borderless, display.width, display.height);
            if (rendering_enabled_) {
                post_command(render_op_set_resolution,
                             WindowSizePayload{main, display.width, display.height});
                // The new resolution must be in place before the window goes fullscreen.
                flush();
            }
            window::set_fullscreen(handle, true, u32(device_settings_.adapter_index), output);
            if (rendering_enabled_)
                post_command(render_op_set_fullscreen,
                             SetFullscreenPayload{1, {}, i32(output), main});
        } else {
            if (rendering_enabled_)
                post_command(render_op_set_fullscreen,
                             SetFullscreenPayload{0, {}, i32(output), main});
            // On the way out the render thread leaves fullscreen first; only then is the window
            // restyled and resized.
            flush();
            window::set_fullscreen(handle, false, 0, 0);
            main->set_display(display.borderless, display.width, display.height);
            invalidate_whole_screen();
        }
        // The mode change is complete before the window handles its messages, and anything posted
        // while handling them has run before vsync is set.
        flush();
        main->pump_messages();
        flush();
    }
    if (rendering_enabled_)
        post_command(render_op_set_vsync,
                     SetVsyncPayload{swap_chain, u8(display.vsync ? 1 : 0), {}});
    flush();
    config_->reload_render_config();
    flush();
    if (RenderWindow* main = main_window())
        main->pump_messages();
}

// Posts copies, so the caller may free both strings on return. The setting changes only when the
// render thread reaches the command; without rendering, or with a null name, nothing happens.
void RenderConfig::set_render_setting(RenderSettingStore store, const char* name,
                                      const char* value) {
    if (!renderer_.rendering_enabled() || !name)
        return;
    // The render thread frees both strings once it has applied them.
    auto* name_copy = make_object<String>(allocator_, allocator_, name);
    auto* value_copy = value ? make_object<String>(allocator_, allocator_, value) : nullptr;
    // A null value is legitimate and is posted as null; only a copy that was wanted and couldn't
    // be made drops the change, along with whichever copy succeeded.
    if (!name_copy || (value && !value_copy)) {
        delete_object(allocator_, name_copy);
        delete_object(allocator_, value_copy);
        return;
    }
    renderer_.post_command(render_op_set_render_setting,
                           SetRenderSettingPayload{name_copy, value_copy, nullptr, store, 0});
}

// Reads one setting back; any store other than render_store_settings reads the caps. A null name,
// an absent store, an unknown name and a kind not handled below all give the default value.
RenderSettingValue RenderConfig::render_setting(RenderSettingStore store, const char* name) {
    RenderSettings* settings = store == render_store_settings ? render_settings() : render_caps();
    if (!settings || !name)
        return {};
    // Settings posted earlier by set_render_setting are applied first, so a set followed by a read
    // sees the new value, at the cost of waiting for the render thread.
    renderer_.flush();
    const RenderVariant* variant = settings->find(IdHash32(name).id);
    RenderSettingValue value;
    if (!variant)
        return value;
    switch (variant->kind) {
    case render_variant_number:
        value.type = RenderSettingValue::number;
        value.number_value = variant->number;
        break;
    case render_variant_string:
        value.type = RenderSettingValue::string;
        value.string_value = variant->text();
        break;
    case render_variant_bool:
        value.type = RenderSettingValue::boolean;
        value.bool_value = variant->boolean != 0;
        break;
    default:
        break;
    }
    return value;
}

} // namespace korvalin
