// ViewportRenderRequest: what the render thread hands a render world to render one viewport:
// the device, the camera, viewport and shading environment by handle, the global resources and
// layer configurations, the generators, the shader manager and the aspect ratio.
//
// Built on the render thread for each render-world command and valid during that call only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LayerConfigs;
class RenderDevice;
class RenderResourceSet;
class ResourceGenerators;
class ShaderManager;

struct ViewportRenderRequest {
    RenderDevice* device = nullptr;
    u32 camera = 0;
    u64 reserved = 0;
    u32 viewport = 0;
    u32 shading_environment = 0;
    RenderResourceSet* resource_set = nullptr;
    u64 reserved_2 = 0;
    LayerConfigs* layer_configs = nullptr;
    ResourceGenerators* resource_generators = nullptr;
    ShaderManager* shader_manager = nullptr;
    // -1: take it from the output target.
    f32 aspect_ratio = -1.0f;
};

} // namespace korvalin
