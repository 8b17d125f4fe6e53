// BillboardVisualizer: draws one component's particles of one effect instance as camera-facing
// quads. Each frame the effect is seen, the billboard's RENDER program writes one instance vertex
// per particle straight into the render context's per-frame vertex memory, the vertices are
// optionally sorted back to front, and one instanced draw puts a shared four-corner quad at each
// of them; the billboard shader expands the corners in its vertex stage.
//
// The material is the effect's own of the record's name (its ParticleMaterialMap) or, when the
// record names none, a built-in one whose shader is "billboard" with an option for each optional
// element the vertex has (":PIVOT" for TEXCOORD6, ":ROTATION" for TEXCOORD1, ":VERTEX_COLOR" for
// COLOR, in that order). Invalid records are drawn as well as they can be: depth sorting without
// a POSITION element draws unsorted, and a material name the effect's map lacks takes the
// built-in material; each is logged once per effect resource.
//
// Ownership: made by its effect instance from the instance's allocator ("render_particle_world");
// the record and the storage are the instance's, the map's materials the render world's. The
// render resources (corner, index and instance streams, vertex declaration) are released with
// release_resources before destroy frees the memory. Threads: render thread, or one render job at
// a time per visualizer (render and submit of one view run back to back). Failure: create gives
// null without memory for the scratch buffer, the material or the visualizer (the effect's load
// has bounded both blocks: max_particle_output_block); a frame whose sort memory cannot be had
// draws nothing; a material without a pass for the context's layer draws nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/draw_batch.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/render_particle_world.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
class RenderResourceContext;
class ShaderManager;
struct BoundingVolume;
struct ParticleBillboardRecord;
struct ParticleEffectInstance;
struct ParticleMaterialMap;
struct ParticleStorage;

// Each billboard one effect draws sorts this much nearer than the one before it.
constexpr f32 billboard_depth_step = 1.0f / 65536.0f;

class BillboardVisualizer {
public:
    BillboardVisualizer(const ParticleBillboardRecord& record, Allocator& allocator,
                        ParticleStorage& storage);
    BillboardVisualizer(const BillboardVisualizer&) = delete;
    BillboardVisualizer& operator=(const BillboardVisualizer&) = delete;

    // record: a billboard record of validated effect data, storage its component's. materials
    // (may be null) are the effect's; shaders gives the built-in material its shader (null:
    // none). resource_name names the effect in the logs.
    static BillboardVisualizer* create(const ParticleBillboardRecord& record, Allocator& allocator,
                                       ParticleStorage& storage, RenderResourceContext& context,
                                       const ParticleMaterialMap* materials, ShaderManager* shaders,
                                       u64 resource_name);
    // Frees the own material and the memory; the render resources must have been released.
    static void destroy(BillboardVisualizer* visualizer);

    // Fills this frame's instance vertices for the context's pass: the RENDER program at t (the
    // effect's time over its duration) with the camera's world matrix, then the back-to-front
    // sort when asked. sort_key_bits place the vertex upload among the context's work.
    void render(RenderContext& context, f32 t, const Matrix4x4& camera, u64 sort_key_bits);
    // Submits the draw of the last render at depth (0 near, 1 far), with an identity world
    // matrix and view's camera matrices as its object data. Nothing without an instance.
    void submit(RenderContext& context, const RenderCamera& view,
                const ParticleDrawArguments& arguments, f32 depth, u64 sort_key_bits);
    // Frees the own material's shader binding, then releases the instance stream and its
    // declaration, the index stream and the corner stream.
    void release_resources(RenderResourceContext& context);

    // The material drawn with: the effect's or the own one.
    const RenderMaterial* material() const { return material_; }
    u32 instance_count() const { return draw_.instance_count; }
    u32 instance_stride() const { return instance_stream_.stride; }
    // Byte offset of the POSITION element in a vertex; -1 without one.
    i32 position_offset() const { return position_offset_; }
    const DrawBatch& draw() const { return draw_; }
    ParticleStorage* storage() const { return storage_; }
    const RenderVertexDeclaration& declaration() const { return declaration_; }

private:
    // Orders count vertices at vertices back to front for the camera; false without memory.
    bool sort(u8* vertices, u32 count, const Matrix4x4& camera) const;

    const ParticleBillboardRecord* record_;
    Allocator* allocator_;
    RenderMaterial* own_material_ = nullptr;
    RenderMaterial* material_ = nullptr;
    RenderVertexStream corner_stream_;
    RenderIndexStream index_stream_;
    RenderVertexStream instance_stream_;
    RenderVertexDeclaration declaration_;
    DrawBatch draw_;
    i32 position_offset_ = -1;
    bool depth_sort_ = false; // asked for and possible
    ParticleStorage* storage_;
    PodArray<u8> scratch_;
};

// Sorts count (key, index) pairs by key, farthest (largest) first: the order of the indices
// written to order. keys and order hold count entries; scratch holds 2 x count u32 for the
// passes. NaN keys sort last. Exposed for the benchmark against the standard sort.
void sort_billboard_keys(const f32* keys, u32 count, u32* order, u32* scratch);

// Fills the per-object shader data of a particle draw at constants (what submit_draw gave for
// pass): world as its world matrix, the view's camera matrices, bounds (may be null) and what the
// render world passes through.
void bind_particle_draw(const ShaderInstanceEntry& pass, u8* constants,
                        const RenderMaterial& material, const ParticleDrawArguments& arguments,
                        const Matrix4x4& world, const RenderCamera& view,
                        const BoundingVolume* bounds);

// A point's depth in the view, 0 near to 1 far (clamped; NaN counts as near): along the view's
// depth axis, less its offset, over its range.
f32 particle_view_depth(const RenderCamera& view, const f32 position[3]);

// Draws one effect instance's billboards and meshes for a view (the render-side particle world's
// render): its origin's view depth orders the effect's billboards among the frame's draws, each
// 1/65536 nearer than the one before; each mesh particle sorts by its own depth. With shadow set
// only shadow-casting components draw. camera faces the billboards and is what the RENDER
// programs see; view orders and projects the draws. Light visualizers draw nothing here.
void render_particle_instance(ParticleEffectInstance& instance, RenderContext& context,
                              const RenderCamera& camera, const RenderCamera& view,
                              const ParticleDrawArguments& arguments, u64 sort_key_bits,
                              bool shadow);

} // namespace korvalin
