// RenderShadingEnvironment: the render-side twin of a shading environment: the variables and
// resources a viewport's shaders read, and the lights visible in it.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"
#include "renderer/shader_constants.h"

namespace korvalin {

// Stands in until shading environments are built: a set of variables that starts empty (its
// owner declares and rebuilds them) and no resources. Viewport rendering writes its lights into
// "frustum_lights" and "n_frustum_lights" when the set declares them.
class RenderShadingEnvironment final : public RenderObject {
public:
    explicit RenderShadingEnvironment(Allocator& allocator)
        : RenderObject(render_type_shading_environment), variables(allocator) {}

    // Finds what it names by handle once the world has accepted it.
    void resolve_resources(RenderObjectResolver& resolver) { (void)resolver; }

    ShaderConstantSet variables;
};

} // namespace korvalin
