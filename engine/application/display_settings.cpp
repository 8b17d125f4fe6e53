#include "application/display_settings.h"

#include "application/application.h"
#include "foundation/threads/thread_pool.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/render_globals.h"
#include "renderer/render_interface.h"

namespace korvalin {

void open_main_window(Application&) {}

void initialize_renderer(Application& application) {
    create_render_globals();
    application.render_interface_ = Application::started(
        make_object<RenderInterface>(application.statics_, &application), "the renderer");
    RenderInterface& renderer = *application.render_interface_;
    if (u32 render_thread = renderer.thread_id())
        application.thread_pool_->register_current_thread(render_thread);
    application.thread_pool_->set_plain_wait(false);
    RenderDeviceSettings device;
    renderer.initialize_device(&device);
}

void register_main_window(Application& application) {
    u32 id = application.render_interface_->add_window(application.main_window_, false);
    application.window_render_ids_.push_back(id);
}

} // namespace korvalin
