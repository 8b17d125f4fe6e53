// ResourceGenerators: the named generators of the render configuration (fullscreen passes,
// lighting, shadows, compute kernels), each a list of modifiers run in order with step sort keys,
// and ResourceGeneratorParams, what one run receives.
//
// A member of the render interface; loaded with the render configuration on the main thread while
// the render thread is flushed, run on the render thread.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

struct BinaryConfigValue;
class RenderContext;
class RenderDevice;
class RenderResourceContext;
class RenderResourceSet;
class ShaderManager;
struct LayerConfig;

struct ResourceGeneratorParams {
    explicit ResourceGeneratorParams(Allocator& allocator) : contexts(allocator) {}

    RenderDevice* device = nullptr;
    // The render contexts the run records into, which the caller dispatches afterwards.
    PodArray<RenderContext*> contexts;
    RenderResourceSet* resource_set = nullptr;
    LayerConfig* layer_config = nullptr;
    f32 viewport[4] = {};    // x, y, width, height as fractions of the target
    f32 depth_range[2] = {}; // min, max
    ShaderManager* shader_manager = nullptr;
};

// Stands in until resource generators are built: it has no generators, so a run records nothing.
class ResourceGenerators {
public:
    explicit ResourceGenerators(Allocator&) {}

    // Rebuilds the generators from "resource_generators", their resources made in context.
    void load(const BinaryConfigValue& /*generators*/, RenderResourceContext* /*context*/) {}
    // Releases every generator's resources into the context.
    void release(RenderResourceContext* /*context*/) {}

    // Returns the step counter after the run: 1 for a name no generator has.
    u32 run(u32 /*name*/, u64 /*layer_key*/, ResourceGeneratorParams& /*params*/) { return 1; }
};

} // namespace korvalin
