// RenderTerrain: the render-side twin of a terrain. The whole surface is one instanced draw per
// view: a shared 33 x 33 vertex grid placed once per visible patch of the terrain's quadtree,
// each instance scaled and placed by a 32-byte patch record that the terrain's shader reads from
// a typed buffer ("idata"), with the height map ("hmap"), the material blend mask ("blend_mask")
// and a few terrain constants. A patch's level of detail follows its horizontal distance from
// the LOD camera; patches are drawn nearest first. The twin also owns the instance drawer
// through which the terrain's decoration draws its meshes.
//
// Patch record, little-endian: 0 centre x, y (f32 each); 8 size w, h; 16 morph end; 20 morph
// start; 24 four bytes not written; 28 depth as a float.
//
// Ownership: built on the main thread (RenderWorld::register_object) in the render world's
// allocator from a RenderTerrainDescription, deleted by the render world after
// release_resources. The patch nodes belong to the unit resource. Threads: render thread after
// construction; render only reads the twin (its patch list and instance bytes live in the
// calling thread's temporary memory and the command stream, its draw head is copied), so views
// drawn on different workers may render it together. Failure: a missing "terrain" shader is
// logged by the shader manager and changes nothing; a base material that is missing or has no
// shader for the current pass draws nothing; no visible patch submits nothing.
#pragma once

#include <atomic>

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/render_object.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/mesh_instance_drawer.h"
#include "renderer/twins/render_placed_object.h"
#include "renderer/twins/terrain_settings.h"

namespace korvalin {

class RenderCamera;
class RenderResourceContext;
class RenderSceneGraph;
struct FrustumPlane;
struct ObjectRenderParams;

// What the game side hands its twin at creation.
struct RenderTerrainDescription {
    CullingPlacement placement; // culling flags (the terrain's flags & 3), graph, node, bounds
    const TerrainPatchNode* patch_nodes;
    u32 patch_node_count;
    const TerrainSettings* settings;
    u64 shader_pass_flags;
    // {IdHash32, the clone's render handle}, in any order.
    const u32 (*materials)[2];
    u32 material_count;
    const Array<MeshDatabaseEntry*>* meshes; // null: none
};

// A patch's box in terrain space: a translation, the corners around it and whether it was seen.
struct TerrainPatchBox {
    Matrix4x4 matrix;
    f32 min[4];
    f32 max[4];
    u8 flags; // bit 1: visible
};

struct TerrainPatch {
    f32 size[2];
    f32 centre[2];
    u32 depth;
    f32 z_min;
    f32 z_max;
    f32 morph_end;
    f32 morph_start;
    f32 view_depth;
    TerrainPatchBox box;
};

constexpr u32 terrain_grid_side = 33;
constexpr u32 terrain_grid_vertices = terrain_grid_side * terrain_grid_side;
constexpr u32 terrain_patch_bytes = 32;

// Appends a triangle list over the quads of columns start..end and rows row_start..row_end of a
// grid whose rows have row_width + 1 vertices, ordered for a post-transform vertex cache of
// cache_size entries: bands of cache_size - 2 quads, each primed with degenerate triangles when
// its row does not fit the cache.
void build_grid_indices(u32 start, u32 end, u32 row_start, u32 row_end, u32 row_width,
                        u32 cache_size, PodArray<u16>& out);

// Whether the box, taken through its matrix and then clip, has a corner inside each of the six
// clip planes; sets bit 1 of its flags when it has.
bool clip_box_visible(TerrainPatchBox& box, const Matrix4x4& clip);

class RenderTerrain final : public RenderObject {
public:
    RenderTerrain(const RenderTerrainDescription& description, Allocator& allocator);
    ~RenderTerrain() override;

    // Holds the "terrain" shader (the manager logs it when missing) until release_resources.
    void find_shader(ShaderManager* shaders);

    // Material handles become render-side materials, the drawer's too; then the scene graph is
    // the one of the placement's handle.
    void resolve_handles(RenderObjectResolver& resolver);
    // The grid and its four GPU resources.
    void create_resources(RenderResourceContext* context) override;
    void release_resources(RenderResourceContext* context) override;
    // Kind 0 replaces the settings, kind 3 the shader pass flags; other kinds are ignored.
    void handle_message(u32 kind, const void* payload) override;

    // The visible patches of the quadtree below node, nearest-first order not yet applied.
    // clip takes terrain space to the culling camera's clip space; lod is the LOD position in
    // terrain space with z = 0; near is the rendering camera's near plane in terrain space.
    void collect_patches(u32 node, const f32 centre[3], const f32 size[2], u32 depth,
                         const Matrix4x4& clip, const f32 lod[3], const FrustumPlane& near,
                         f32 base, PodArray<TerrainPatch>& out) const;
    // Draws the terrain into one view: through params.camera, its patches culled against
    // params.culling_camera and their detail chosen from params.lod_camera's position (each null:
    // params.camera). A shadow view passes the viewer's camera as the LOD camera, so that its
    // map holds the patches the view draws.
    void render(const ObjectRenderParams& params) const;

    const TerrainSettings& settings() const { return settings_; }
    // The bounds in the terrain node's space.
    const f32* bounds_min() const { return bounds_min_; }
    const f32* bounds_max() const { return bounds_max_; }
    u64 shader_pass_flags() const { return shader_pass_flags_; }
    const PodArray<u16>& grid_indices() const { return indices_; }
    const MeshInstanceDrawer& drawer() const { return drawer_; }
    // The patch count of the last view drawn.
    u32 last_instance_count() const { return last_instance_count_.load(std::memory_order_relaxed); }
    const RenderTypedBuffer& patch_buffer() const { return patch_buffer_; }

    CullingPlacement placement;
    RenderSceneGraph* graph = nullptr;

private:
    struct MaterialEntry {
        u32 id;
        u32 handle;
        RenderMaterial* material;
    };

    Allocator* allocator_;
    f32 bounds_min_[3];
    f32 bounds_max_[3];
    const TerrainPatchNode* patch_nodes_;
    u32 patch_node_count_;
    TerrainSettings settings_;
    u64 shader_pass_flags_;
    PodArray<MaterialEntry> materials_;
    ShaderInstanceCache shader_;
    DrawCommand* head_ = nullptr;
    RenderVertexStream vertex_stream_;
    RenderIndexStream index_stream_;
    PodArray<f32> vertices_;
    PodArray<u16> indices_;
    RenderVertexDeclaration vertex_format_;
    RenderTypedBuffer patch_buffer_;
    MeshInstanceDrawer drawer_;
    mutable std::atomic<u32> last_instance_count_{0};
};

} // namespace korvalin
