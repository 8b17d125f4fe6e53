// What the renderer's pixel tests share: a device under the validation layer, a colour target
// (8-bit, format 0) and a depth target (format 3) of one size made on it, the layers and
// configurations they draw through, the whole frame of the tests that render a viewport, and the
// read-back of a colour target. The targets are the test's; the device holds their GPU resources
// until it goes.
#pragma once

#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/world/viewport.h"
#include "tests/support/golden_image.h"
#include "tests/support/render_globals_scope.h"

#include <initializer_list>

namespace korvalin::test {

// Starts the device with the validation layer on, whose messages a D3D11Messages collects; false
// when it cannot start.
bool initialize_debug_device(D3DRenderDevice& device);

// Dispatches one resource context on the device and releases it.
void close_context(D3DRenderDevice& device, RenderResourceContext* context);

// The texels of an 8-bit colour target as stored; an empty image when the device reads nothing.
RgbaImage read_colour(D3DRenderDevice& device, RenderTarget& target);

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

// Adds the configuration `name` of `layers` in their order.
void add_layer_config(LayerConfigs& configs, const char* name, std::initializer_list<Layer> layers);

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
