// RenderLineObjectSet: the render-side twin of a world's line object set: the lines it draws
// without culling after the world's objects.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

// Stands in until line object sets are built: it takes its messages and draws nothing.
class RenderLineObjectSet final : public RenderObject {
public:
    RenderLineObjectSet() : RenderObject(render_type_line_object_set) {}
};

} // namespace korvalin
