// RenderResources: what the render interface lends out of the renderer's resources. The device's
// resource and render contexts, for the threads that record into them and hand them back; the
// global render resources, layer configurations and resource generators the render
// configuration loads; and the viewport templates viewports are made from.
//
// Ownership: made and destroyed by the render interface, from its allocator; it owns the global
// set, the layer configurations, the generators and the templates. Contexts belong to the device:
// each goes back through wait_for_resource_context or release_render_context.
//
// Threads: any thread may take, dispatch and wait for resource contexts (the resource loader does);
// a wait on the thread that built the interface pumps the windows' messages meanwhile. The global
// resources, layer configurations and generators are written on the main thread while the render
// thread is idle and read on the render thread; the templates are the main thread's.
//
// Failure: nothing fails. Without rendering no context is made (null) and dispatching does nothing;
// running out of memory ends the process through the fatal path.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/shading/layer_config.h"

namespace korvalin {

class RenderContext;
class RenderInterface;
class RenderResourceContext;
struct BinaryConfigValue;
struct ViewportTemplate;

class RenderResources {
public:
    RenderResources(RenderInterface& renderer, Allocator& allocator);
    ~RenderResources();
    RenderResources(const RenderResources&) = delete;
    RenderResources& operator=(const RenderResources&) = delete;

    // Null without rendering.
    RenderResourceContext* new_resource_context();
    // Marks each context pending and hands them to the render thread, eight to a command.
    void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts);
    // Waits until the context has been executed (at once for one never dispatched), then gives it
    // back to the device.
    void wait_for_resource_context(RenderResourceContext* context);
    RenderContext* new_render_context();
    void dispatch_render_context(RenderContext* context);
    void release_render_context(RenderContext* context);

    RenderResourceSet& resource_set() { return resource_set_; }
    LayerConfigs& layer_configs() { return layer_configs_; }
    // Render objects run generators by name on the render thread.
    ResourceGenerators& resource_generators() { return resource_generators_; }

    // Replaces the viewport templates with the members of the render configuration's
    // "viewports" object, plus the built-in "velmor_debug", sorted by IdHash32 name.
    void load_viewport_templates(const BinaryConfigValue& viewports);
    // Frees every template; the viewports made from them must be gone.
    void release_viewport_templates();
    // The template named by the IdHash32 name; null when there is none.
    ViewportTemplate* viewport_template(u32 name);

private:
    struct ViewportTemplateEntry {
        u32 name;
        ViewportTemplate* viewport_template;
    };

    RenderInterface& renderer_;
    Allocator& allocator_;
    RenderResourceSet resource_set_;
    LayerConfigs layer_configs_;
    ResourceGenerators resource_generators_;
    PodArray<ViewportTemplateEntry> viewport_templates_;
};

} // namespace korvalin
