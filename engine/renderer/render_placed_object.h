// The render-side twins that the render world culls by their own bounds: LOD objects and terrain.
// Each is placed by a node of a scene graph and names the culling sets it belongs to.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

class RenderSceneGraph;

struct CullingPlacement {
    u32 culling_flags; // CullingFlags
    u32 scene_graph;   // handle
    u32 node;
    f32 local_min[3];
    f32 local_max[3];
};

// Stands in until LOD objects are built: placement and flags; no levels to choose between.
class RenderLODObject final : public RenderObject {
public:
    explicit RenderLODObject(const CullingPlacement& placement)
        : RenderObject(render_type_lod_object), placement(placement) {}

    CullingPlacement placement;
    RenderSceneGraph* graph = nullptr;
};

// Stands in until terrain is built: placement and flags; no patches.
class RenderTerrain final : public RenderObject {
public:
    explicit RenderTerrain(const CullingPlacement& placement)
        : RenderObject(render_type_terrain), placement(placement) {}

    CullingPlacement placement;
    RenderSceneGraph* graph = nullptr;
};

} // namespace korvalin
