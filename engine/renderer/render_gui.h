// RenderGui: the render-side twin of a gui: its batches of draws, recorded each frame and reset at
// its end. The render world draws it without culling, and into shadow maps when it casts shadows.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

// Stands in until guis are built: whether it casts shadows; no batches.
class RenderGui final : public RenderObject {
public:
    explicit RenderGui(bool casts_shadows)
        : RenderObject(render_type_gui), casts_shadows(casts_shadows ? 1 : 0) {}

    // At the end of each frame.
    void reset_batches() {}

    u8 casts_shadows;
};

} // namespace korvalin
