/*
 * Lends the device's contexts to recording threads and keeps the viewport templates in an array
 * sorted by name. A resource context is taken, dispatched, then waited for, and the wait also
 * gives it back. Render contexts are dispatched and released through commands instead, so the
 * calling thread doesn't wait for them. Loading templates frees the old ones, parses the new ones
 * and sorts them, which the binary search in the lookup relies on.
 */
#include "renderer/render_resources.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/make_or_die.h"
#include "renderer/core/render_commands.h"
#include "renderer/device/render_device.h"
#include "renderer/device/viewport_template.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"

#include <algorithm>

namespace korvalin {

RenderResources::RenderResources(RenderInterface& renderer, Allocator& allocator)
    : renderer_(renderer), allocator_(allocator), resource_set_(allocator),
      layer_configs_(allocator), resource_generators_(allocator), viewport_templates_(allocator) {}

RenderResources::~RenderResources() {
    release_viewport_templates();
}

RenderResourceContext* RenderResources::new_resource_context() {
    return renderer_.device()->new_resource_context();
}

void RenderResources::dispatch_resource_contexts(u32 count,
                                                 RenderResourceContext* const* contexts) {
    if (!renderer_.rendering_enabled())
        return;
    // A command carries eight contexts; more go in several, in order.
    for (u32 first = 0; first < count; first += max_dispatched_contexts) {
        DispatchContextsPayload<RenderResourceContext> payload{};
        // The last command takes the remainder: with eight to a command, 19 contexts go out as 8,
        // 8 and 3.
        payload.count =
            count - first < max_dispatched_contexts ? count - first : max_dispatched_contexts;
        for (u32 i = 0; i < payload.count; ++i) {
            payload.contexts[i] = contexts[first + i];
            // Marked before the post, since the render thread may execute the context as soon as
            // the command is in the ring; a later mark could make a finished context look
            // unfinished to its waiter.
            payload.contexts[i]->set_pending();
        }
        renderer_.post_command(render_op_dispatch_resource_contexts, payload);
    }
}

// The context goes back to the device here, so the caller must not use the pointer afterwards.
// Null is accepted, which is what callers hold without rendering.
void RenderResources::wait_for_resource_context(RenderResourceContext* context) {
    if (!context)
        return;
    renderer_.wait_pumping(*context);
    renderer_.device()->release_resource_context(context);
}

RenderContext* RenderResources::new_render_context() {
    return renderer_.device()->new_context();
}

void RenderResources::dispatch_render_context(RenderContext* context) {
    if (!renderer_.rendering_enabled())
        return;
    DispatchContextsPayload<RenderContext> payload{};
    payload.contexts[0] = context;
    payload.count = 1;
    renderer_.post_command(render_op_dispatch_render_contexts, payload);
}

// The release travels through the same ring as the dispatch, so a context dispatched earlier is
// executed before it is released.
void RenderResources::release_render_context(RenderContext* context) {
    if (!renderer_.rendering_enabled())
        return;
    DispatchContextsPayload<RenderContext> payload{};
    payload.contexts[0] = context;
    payload.count = 1;
    renderer_.post_command(render_op_release_render_contexts, payload);
}

// Every template pointer obtained earlier is invalid after this call, as the old set is freed
// first.
void RenderResources::load_viewport_templates(const BinaryConfigValue& viewports) {
    release_viewport_templates();
    auto add = [this](u32 name) {
        ViewportTemplate* made =
            make_or_die<ViewportTemplate>("the renderer", allocator_, allocator_);
        u32 count = viewport_templates_.size();
        viewport_templates_.push_back({name, made});
        // An unchanged size is how a failed push_back shows; going on would lose the template from
        // the array that frees it.
        if (viewport_templates_.size() == count)
            show_fatal_error("Out of memory for the viewport templates");
        return made;
    };
    ResourceManager* resources = renderer_.services().resources;
    for (u32 i = 0; i < viewports.size(); ++i)
        add(IdHash32(viewports.key_at(i)).id)
            ->parse(viewports.member_at(i), resources, &resource_set_);
    // The debug views render through this template whatever the configuration says.
    ViewportView& debug = add(IdHash32("velmor_debug").id)->view;
    debug.layer_config = IdHash32("velmor_debug").id;
    debug.output_rt = IdHash32("back_buffer").id;
    // Entries are appended in configuration order, so the array can't be searched until this sort
    // is done.
    std::sort(viewport_templates_.begin(), viewport_templates_.end(),
              [](const ViewportTemplateEntry& a, const ViewportTemplateEntry& b) {
                  return a.name < b.name;
              });
}

void RenderResources::release_viewport_templates() {
    // The array holds plain pointers, so clearing it alone would leak the templates.
    for (ViewportTemplateEntry& entry : viewport_templates_)
        delete_object(allocator_, entry.viewport_template);
    viewport_templates_.clear();
}

ViewportTemplate* RenderResources::viewport_template(u32 name) {
    const ViewportTemplateEntry* found = std::lower_bound(
        viewport_templates_.begin(), viewport_templates_.end(), name,
        [](const ViewportTemplateEntry& entry, u32 key) { return entry.name < key; });
    // The search gives the first entry not below the name, which may be a different one: among 10,
    // 20 and 30, asking for 25 lands on 30 and must return null.
    return found != viewport_templates_.end() && found->name == name ? found->viewport_template
                                                                     : nullptr;
}

} // namespace korvalin
