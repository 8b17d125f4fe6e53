#include "renderer/render_interface.h"

#include "application/seam_trace.h"

namespace korvalin {

RenderInterface::RenderInterface(Application*) {
    seam_trace("RenderInterface::RenderInterface");
}

RenderInterface::~RenderInterface() {
    seam_trace("RenderInterface::~RenderInterface");
}

void RenderInterface::initialize_device(const RenderDeviceSettings*) {
    seam_trace("RenderInterface::initialize_device");
}

u32 RenderInterface::add_window(Window*, bool) {
    seam_trace("RenderInterface::add_window");
    return 0;
}

void RenderInterface::remove_window(Window*, u32) {
    seam_trace("RenderInterface::remove_window");
}

void RenderInterface::back_buffer_size(u32, u32& width, u32& height) {
    width = 1280;
    height = 720;
}

bool RenderInterface::is_fullscreen(Window*, bool& fullscreen) {
    fullscreen = false;
    return false;
}

void RenderInterface::apply_renderer_settings(u32, const ConfigValue*) {
    seam_trace("RenderInterface::apply_renderer_settings");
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

void RenderInterface::load_render_config(u64, i32) {
    seam_trace("RenderInterface::load_render_config");
}

void RenderInterface::unload_render_config() {
    seam_trace("RenderInterface::unload_render_config");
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
