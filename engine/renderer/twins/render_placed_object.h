// The render-side twins that the render world culls by their own bounds: LOD objects (terrain,
// culled the same way, is in render_terrain.h).
// Each is placed by a node of a scene graph and names the culling sets it belongs to.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/core/render_object.h"

namespace korvalin {

class RenderSceneGraph;

struct CullingPlacement {
    u32 culling_flags; // CullingFlags
    u32 scene_graph;   // handle
    u32 node;
    f32 local_min[3];
    f32 local_max[3];
};

struct Matrix4x4;

// One level of a LOD object: drawn while the projected size is in (lower, upper]. Each mesh is a
// pair {mesh type id, handle}, the handle replaced by the mesh's slot once resolved (no_slot when
// the mesh has no twin).
struct RenderLodStep {
    explicit RenderLodStep(Allocator& allocator) : meshes(allocator) {}

    f32 upper;
    f32 lower;
    PodArray<u32> meshes; // pairs
};

// The render twin of a LOD object: culled by its placement like terrain, then, when visible,
// replaced by the meshes of the steps its projected size selects.
//
// Messages: kinds and bodies in lod_object_messages.h; the render world applies visibility on
// the sets, this twin the others. Bounds and orientation change what selection measures; the
// culling entry keeps its creation placement.
class RenderLODObject final : public RenderObject {
public:
    RenderLODObject(const CullingPlacement& placement, f32 radius, Allocator& allocator)
        : RenderObject(render_type_lod_object), placement(placement), node(placement.node),
          scene_graph(placement.scene_graph), radius(radius), steps(allocator),
          allocator_(&allocator) {
        for (u32 i = 0; i < 3; ++i)
            bounds_min[i] = placement.local_min[i], bounds_max[i] = placement.local_max[i];
        bounds_min[3] = bounds_max[3] = 1.0f;
    }

    // At construction, for each step of the template in order; mesh_handles are the render
    // handles of the step's meshes. False when memory runs out (the step is then missing).
    bool add_step(f32 upper, f32 lower, const u32* mesh_handles, u32 count);

    // When the create message is applied: the scene graph by its handle and every mesh's slot.
    void resolve_handles(RenderObjectResolver& resolver);
    // Kinds 1 to 3; other kinds are ignored.
    using RenderObject::handle_message; // the plain form stays visible beside this one
    void handle_message(u32 kind, const void* payload, RenderObjectResolver& resolver);
    // Appends the slots of the meshes to draw through view_projection, the size multiplied by
    // multiplier. A static select outside the steps selects automatically.
    void select_meshes(const Matrix4x4& view_projection, PodArray<u32>& out, f32 multiplier) const;

    CullingPlacement placement; // as created: the culling entry's
    u32 node;
    u32 scene_graph;                   // handle
    RenderSceneGraph* graph = nullptr; // resolved from scene_graph
    f32 bounds_min[4];
    f32 bounds_max[4];
    f32 radius;
    i32 static_select = -1;
    Array<RenderLodStep> steps;

private:
    Allocator* allocator_;
};

// The fraction of the view's height that a cube of half-size radius around the node's origin
// (in node space) covers through view_projection, at most 1.
f32 lod_projected_size(const Matrix4x4& view_projection, const Matrix4x4& world, f32 radius);

} // namespace korvalin
