// RenderMeshObject: the render-side twin of a unit mesh: its culling flags and placement, which
// the render world reads to keep its culling sets current, and one prepared draw per batch of
// its geometry, which it records into render contexts with depth order, per-object constants and
// skinning matrices. A skinned twin keeps its bone palettes (this frame's pose and the previous
// one), which the render world builds once per frame and every view's batches copy from. Also the
// prepared draw heads' operations and the triangle-tree query.
//
// Made by the game side in the render world's allocator (the twin keeps that allocator for its
// heads and palettes), deleted by the render world; after construction the render thread applies
// messages and builds the palettes, and the render jobs call render, which only reads the object.
// Failure: a batch whose material is missing (null, or a handle that names no material) is
// skipped with a log when it is built or resolved and draws nothing; a head that cannot grow
// keeps its ids; a palette that cannot be allocated is logged and its batches get no bone
// matrices; a damaged triangle tree ends its query with a log.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/render_object.h"
#include "renderer/device/render_context.h"
#include "renderer/twins/render_scene_graph.h"

namespace korvalin {

class Allocator;
class MeshObject;
class RenderCamera;
class RenderDevice;
class RenderMaterial;
class RenderObjectResolver;
class RenderResourceSet;
class ShaderConstantSet;
struct MeshData;
struct SkinData;

// One resource id of a draw head: {u32 kind, u32 handle}.
constexpr u64 draw_resource_id(u32 kind, u32 handle) {
    return u64(kind) | u64(handle) << 32;
}

// A zeroed head of 88 + 8n bytes (4-byte aligned) with the six draw words, n, 88, its size and
// the ids; null without memory.
DrawCommand* create_prepared_draw(Allocator& allocator, const u32 words[6], const u64* ids, u32 n);
// Writes id after the head's ids, moving the head to a block with room for one more when it is
// full; returns the head to use from then on (the old one when no memory could be had).
DrawCommand* append_resource_id(Allocator& allocator, DrawCommand* head, u64 id);
// Removes every id whose handle is handle, keeping the others in order.
void remove_resource_id(DrawCommand* head, u32 handle);
inline u64* prepared_resource_ids(DrawCommand* head) {
    return reinterpret_cast<u64*>(reinterpret_cast<u8*>(head) + sizeof(DrawCommand));
}

// Writes, for each bone below bone_count, (inverse bind x its node's world x inverse_world)
// transposed, as the shaders read it, into palette[bone]. A bone outside the skin or whose node is
// not below node_count is left as it was: write_bone_set skips it.
void build_bone_palette(Matrix4x4* palette, u32 bone_count, const SkinData& skin,
                        const Matrix4x4* node_worlds, u32 node_count,
                        const Matrix4x4& inverse_world);

// Copies, for each bone of the bone set in order, its palette matrix, 64 bytes apiece from out, as
// long as a whole matrix fits in size bytes. Bones not below bone_count or outside the skin, or
// whose node was not below the node_count the palette was built with, are skipped.
void write_bone_set(u8* out, u32 size, const SkinData& skin, u32 bone_set, const Matrix4x4* palette,
                    u32 bone_count, u32 node_count);

// Appends the items of every node of the tree blob that overlaps the box {min x, y, z, max x,
// y, z}. The blob is checked as it is walked: a node count or offsets outside it, an item range
// outside the item list, or a skip that does not move forward ends the query with a log.
void query_triangle_tree(const u8* blob, u32 size, const f32 box[6], PodArray<u32>& items);

class RenderMeshObject : public RenderObject {
public:
    struct MeshBatch {
        DrawCommand* head;
        u32 material_index;  // in the geometry's material names
        u32 material_handle; // as sent; 0xFFFFFFFF: missing
        RenderMaterial* material;
        u32 bone_set;
    };

    // A twin that is placed and culled and has no batches.
    RenderMeshObject(Allocator& allocator, u32 culling_flags, u32 scene_graph, u32 node,
                     const f32 local_min[3], const f32 local_max[3]);
    // The twin of mesh, placed by the render-side scene graph of that handle.
    RenderMeshObject(Allocator& allocator, const MeshObject& mesh, u32 scene_graph);
    ~RenderMeshObject() override;

    // Each batch's material handle becomes its RenderMaterial, and its batch key is recomputed.
    void resolve_materials(RenderObjectResolver& resolver);
    void handle_message(u32 kind, const void* payload) override;
    void update_batch_key(MeshBatch& batch) const;

    // Whether the palettes miss the scene graph's last update: a skinned twin placed in a graph
    // whose worlds changed since they were built, or that never built them.
    bool palette_stale() const {
        return skin && graph && palette_generation != graph->generation();
    }
    // Builds this frame's palette and the previous frame's from the scene graph. Render thread,
    // before any view draws the twin; one call per twin at a time.
    void build_palettes();

    // Records every batch whose material draws at the context's pass slot.
    void render(RenderContext& context, const RenderCamera& camera, RenderDevice* device,
                const RenderResourceSet* resources, u64 extra_sort_bits,
                const ShaderConstantSet* view_constants) const;

    Allocator* allocator;
    u32 culling_flags;
    u32 scene_graph; // handle
    u32 node;
    f32 local_min[3];
    f32 local_max[3];
    RenderSceneGraph* graph = nullptr; // linked when accepted
    const MeshData* geometry = nullptr;
    const SkinData* skin = nullptr;
    PodArray<MeshBatch> batches;
    // Bone-space-to-object matrices of every bone of the skin, transposed: palette_bones of this
    // frame, then as many of the previous one. Sized to the bones once; empty when unskinned.
    PodArray<Matrix4x4> palette;
    u32 palette_bones = 0;
    u32 palette_nodes = 0;            // the graph's node count when the palettes were built
    u64 palette_generation = ~u64(0); // the graph's generation they were built from
    u8 activity_bits = 0xFF;
    u64 shader_pass_flags = 0;
    u32 variation = 0;
    u64 explicit_sort_bits = 0;
};

} // namespace korvalin
