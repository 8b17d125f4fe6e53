// ViewportTemplate: a named way of rendering a viewport (its rectangle, layer configuration,
// output targets and the render targets each viewport gets its own copy of), loaded from the
// render configuration's "viewports" object; worlds make their viewports from one.
//
// The render interface owns the templates and keeps the list; a template lives from the render
// configuration's load to its unload, and the viewports made from it must go before it does.
// Built, released and read on the main thread (the render thread is flushed meanwhile). Failure:
// absent keys read as none (0) or false, and resource entries fail as their set's do; nothing
// else can fail but memory, which is fatal.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/device/render_resource_set.h"

namespace korvalin {

class ResourceManager;

// What a viewport copies from its template.
struct ViewportView {
    f32 x = 0.0f, y = 0.0f, width = 1.0f, height = 1.0f; // fractions of the output target
    u32 layer_config = 0;                                // IdHash32 names; 0 for none
    u32 output_rt = 0;
    u32 output_dst = 0;
    bool ignore_screen_aspect = false;
};

struct ViewportTemplate {
    explicit ViewportTemplate(Allocator& backing)
        : allocator("ViewportTemplate", backing), resources(allocator) {}

    // Takes "layer_config", "output_rt", "output_dst" (IdHash32 of their texts), a bool
    // "ignore_screen_aspect" and the "resources" list from a template object. The list's sized
    // targets may depend on the parent set's entries (the global set); resources finds the
    // textures it names (may be null).
    void parse(const BinaryConfigValue& object, ResourceManager* resources,
               const RenderResourceSet* parent);

    ProxyAllocator allocator;
    ViewportView view;
    // Descriptions only, never allocated: each viewport allocates its own copies.
    RenderResourceSet resources;
};

} // namespace korvalin
