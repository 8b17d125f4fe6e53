// RenderMaterial: the render-side twin of a material: its shader and constants, changed by
// messages.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

// Stands in until materials are built: it takes its messages and keeps nothing.
class RenderMaterial : public RenderObject {
public:
    RenderMaterial() : RenderObject(render_type_material) {}
};

} // namespace korvalin
