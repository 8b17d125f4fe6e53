// What the renderer's pixel tests share: a colour target (8-bit, format 0) and a depth target
// (format 3) of one size made on a device, the layers of the one-configuration setups they draw
// through, and the whole frame of the tests that render a viewport. The targets are the test's; the
// device holds their GPU resources until it goes.
#pragma once

#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/layer_config.h"
#include "renderer/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/viewport.h"
#include "tests/support/render_globals_scope.h"

#include <initializer_list>

namespace korvalin::test {

// Dispatches one resource context on the device and releases it.
void close_context(D3DRenderDevice& device, RenderResourceContext* context);

struct ColourAndDepth {
    ColourAndDepth(u32 width, u32 height);

    // Makes both targets, and any other resources given, in one resource context.
    void allocate(D3DRenderDevice& device, std::initializer_list<RenderResource*> others = {});

    RenderTarget colour;
    RenderTarget depth;
};

// The index-th layer (from 0) of a configuration, named `name`, sorting as `sort_mode`; with
// `targets`, drawing into "back_buffer" and "depth" and clearing them by `clear_flags`.
Layer pixel_test_layer(const char* name, u32 index, u32 sort_mode, bool targets = false,
                       u32 clear_flags = 0);

// The render globals, the targets registered as the global "back_buffer" and "depth", the "forward"
// configuration of `layers` and a viewport template rendering it into "back_buffer".
struct ForwardFrame {
    ForwardFrame(u32 size, std::initializer_list<Layer> layers);

    RenderGlobalsScope render_globals;
    ColourAndDepth targets;
    RenderResourceSet globals{default_allocator()};
    LayerConfigs configs{default_allocator()};
    ViewportTemplate viewport_template{default_allocator()};
};

} // namespace korvalin::test
