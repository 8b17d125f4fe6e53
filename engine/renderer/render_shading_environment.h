// RenderShadingEnvironment: the render-side twin of a shading environment: the variables and
// resources a viewport's shaders read, and the lights visible in it.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

// Stands in until shading environments are built: no variables, no resources.
class RenderShadingEnvironment final : public RenderObject {
public:
    RenderShadingEnvironment() : RenderObject(render_type_shading_environment) {}

    // Finds what it names by handle once the world has accepted it.
    void resolve_resources(RenderObjectResolver& resolver) { (void)resolver; }
};

} // namespace korvalin
