// The messages a LODObject posts to its render-side twin RenderLODObject: one body per kind,
// after the ReflectionMessageHead (state_reflection_stream.h), and the buffer each goes to. Each
// body keeps the bytes the kind has always had.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum LodObjectMessage : u32 {
    lod_set_visibility = 0,    // LodSetVisibility (create buffer), applied by the render world
    lod_set_static_select = 1, // LodSetStaticSelect (update 0)
    lod_set_bounds = 2,        // LodSetBounds (update 0)
    lod_set_orientation = 3,   // LodSetOrientation (update 0)
};

// The culling sets the flags name are switched on (visible) or off. Five bytes, as it always
// was: packed.
struct [[gnu::packed]] LodSetVisibility {
    u32 culling_flags;
    u8 visible;
};
static_assert(sizeof(LodSetVisibility) == 5);

// -1 chooses by projected size; a step index always draws that step.
struct LodSetStaticSelect {
    i32 step;
};
static_assert(sizeof(LodSetStaticSelect) == 4);

struct LodSetBounds {
    f32 min[3];
    f32 max[3];
    f32 radius;
};
static_assert(sizeof(LodSetBounds) == 28);

// The node that sizes the twin, of the scene graph with that render handle.
struct LodSetOrientation {
    u32 scene_graph;
    u32 node;
};
static_assert(sizeof(LodSetOrientation) == 8);

} // namespace korvalin
