/*
 * Keeps a viewport's rectangle on the script side and mirrors it in a render-side twin. The twin
 * copies the view as it stands when it is built; later rectangles travel as messages through the
 * stream and are applied in handle_message. Its resource set is copied at construction, but
 * targets are allocated only once create_resources gets a context.
 */
#include "renderer/world/viewport.h"

#include "renderer/core/state_reflection_stream.h"
#include "renderer/world/render_world.h"
#include "script/script_type_tag.h"

namespace korvalin {

Viewport::Viewport(ViewportTemplate& from, Allocator& world_allocator)
    : allocator("Viewport", world_allocator), view(from.view), viewport_template(&from),
      script_data(allocator) {
    tag = script_type_tag::viewport;
}

void Viewport::register_with(StateReflectionWriter& writer) {
    RenderWorld::register_object(writer, link, [this](Allocator& object_allocator) {
        return make_object<RenderViewport>(object_allocator, *this, object_allocator);
    });
}

void Viewport::set_rect(f32 x, f32 y, f32 width, f32 height) {
    view.x = x;
    view.y = y;
    view.width = width;
    view.height = height;
    // Without a handle there is no twin to tell, and the stored view is what its constructor will
    // copy. link.stream points to a pointer, so both levels are tested before use.
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    write_reflection_message((*link.stream)->update_buffer(0), viewport_message_rect,
                             render_object_type_ids[render_type_viewport], link.handle,
                             ViewportSetRect{x, y, width, height});
}

RenderViewport::RenderViewport(const Viewport& viewport, Allocator& object_allocator)
    : RenderObject(render_type_viewport), view_(viewport.view), resources_(object_allocator),
      bindings_(object_allocator) {
    resources_.copy(viewport.viewport_template->resources);
}

RenderViewport::~RenderViewport() {
    bindings_.clear();
}

void RenderViewport::create_resources(RenderResourceContext* context) {
    if (context)
        resources_.allocate_owned(*context);
}

void RenderViewport::release_resources(RenderResourceContext* context) {
    if (context)
        resources_.release_owned(*context);
}

void RenderViewport::handle_message(u32 kind, const void* payload) {
    if (kind != viewport_message_rect)
        return;
    const auto& rect = reflection_body<ViewportSetRect>(static_cast<const u8*>(payload));
    view_.x = rect.x;
    view_.y = rect.y;
    view_.width = rect.width;
    view_.height = rect.height;
}

RenderViewportRect RenderViewport::rect() const {
    return {view_.x, view_.y, view_.width, view_.height, 0.0f, 1.0f};
}

f32 RenderViewport::aspect(f32 output_aspect) const {
    // A rectangle 0.5 wide and 1 high on a 16:9 output gives 0.5 / 1 * 1.78 = 0.89. The height
    // must not be zero.
    return view_.width / view_.height * output_aspect;
}

VariableBindings& RenderViewport::bindings_for(const void* environment, const void* values,
                                               u32 generation) {
    if (environment != bound_environment_ || values != bound_values_ ||
        generation != bound_generation_)
        bindings_.clear();
    // The same map is returned each time, so a reference kept from an earlier call sees it emptied
    // when the key changes.
    bound_environment_ = environment;
    bound_values_ = values;
    bound_generation_ = generation;
    return bindings_;
}

} // namespace korvalin
