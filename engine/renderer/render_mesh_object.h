// RenderMeshObject: the render-side twin of a unit mesh: its culling flags, the node that places
// it and its local bounds, as the render world reads them to keep its culling sets current.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "renderer/render_object.h"

namespace korvalin {

class RenderObjectResolver;
class RenderSceneGraph;

// Stands in until mesh objects are built: placement, bounds and flags; drawing nothing.
class RenderMeshObject : public RenderObject {
public:
    RenderMeshObject(u32 culling_flags, u32 scene_graph, u32 node, const f32 local_min[3],
                     const f32 local_max[3])
        : RenderObject(render_type_mesh), culling_flags(culling_flags), scene_graph(scene_graph),
          node(node), local_min{local_min[0], local_min[1], local_min[2]}, local_max{local_max[0],
                                                                                     local_max[1],
                                                                                     local_max[2]} {
    }

    // Its materials are found by handle once the world has accepted it.
    virtual void resolve_materials(RenderObjectResolver& resolver) { (void)resolver; }

    u32 culling_flags;
    u32 scene_graph; // handle
    u32 node;
    f32 local_min[3];
    f32 local_max[3];
    RenderSceneGraph* graph = nullptr; // linked when accepted
    u64 shader_pass_flags = 0;
};

} // namespace korvalin
