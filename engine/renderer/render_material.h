// RenderMaterial: the render-side twin of a material: its shader and constants, changed by
// messages.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/render_object.h"

namespace korvalin {

// A texture the material binds by slot name; handle -1 for none.
struct MaterialTextureSlot {
    u32 name;
    u32 kind;
    u32 handle;
};
static_assert(sizeof(MaterialTextureSlot) == 12);

// Stands in until materials are built: its texture slots, which draws bind by name; it takes its
// messages and keeps nothing else.
class RenderMaterial : public RenderObject {
public:
    explicit RenderMaterial(Allocator& allocator)
        : RenderObject(render_type_material), texture_slots(allocator) {}

    PodArray<MaterialTextureSlot> texture_slots;
};

} // namespace korvalin
