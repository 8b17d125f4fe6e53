// Decoration placement: one sampled terrain cell turned into decoration instances. The cell's two
// 64 x 64 read-back samples give, per texel, a height and a surface normal (sample 0) and the
// four sub-layer weights (sample 1); the job "terrain_decoration" makes one candidate instance
// per texel: a sub-layer from the weights, a mesh by a random draw against that sub-layer's
// densities, a jittered position on the surface and a frame that follows the normal, packed as
// half floats. Finishing the cell then sorts the instances by mesh into DecorationBatch ranges,
// sets the cell's height bounds and uploads the instance bytes.
//
// Texels, four bytes each, row-major, 64 per row (sample index g = row x 64 + column):
//   sample 0 {b0, b1, b2, b3}: height = b0 / 255 + b1 / 255 / 255 of the terrain's height
//   range; normal x = b2 / 128 - 1, normal y = b3 / 128 - 1 (z follows from them).
//   sample 1 {c0, c1, c2, c3}: the weights c / 255 of sub-layers 0 to 3.
// Instance record (24 bytes, read by decoration shaders as "instance_data"): three groups of four
// half floats, group k being (row k x, y, z of the instance matrix, translation k).
//
// The placement is deterministic: each batch draws from the 32-bit generator seeded with the
// cell key plus its first item, so the same key and samples give the same bytes however the
// batches are scheduled.
//
// Ownership: records, cells and samples belong to the render-side decoration; the kernel only
// reads the record and the samples and writes its batch's disjoint ranges of the cell's arrays
// and of the batch results. Threads: the kernel runs on worker threads; the rest on the render
// thread. Failure: nothing fails; a cell whose arrays cannot grow to the sample count places
// nothing (its samples are left empty and it draws nothing).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/threads/job_decl.h"
#include "renderer/resources/render_resource.h"
#include "renderer/twins/mesh_instance_drawer.h"

namespace korvalin {

class RenderContext;
class RenderTerrain;
struct TerrainLayer;

constexpr u32 decoration_sample_side = 64;
constexpr u32 decoration_samples = decoration_sample_side * decoration_sample_side;
constexpr u32 decoration_instance_bytes = 24;
// Texels per placement batch: 4096 samples make 8 batches.
constexpr u32 decoration_batch_items = 512;

// One (terrain, material layer) pair to decorate, built afresh in every update.
struct DecorationCandidate {
    const RenderTerrain* terrain;
    const TerrainLayer* layer;
    u32 terrain_handle; // with the layer's index, what cell keys hash
    u32 layer_index;
    RenderResource* height_map;   // null: none
    RenderResource* material_map; // null: none
    f32 extents[3];               // bounds max - bounds min
    Matrix4x4 world;              // the terrain node's world matrix
};

struct DecorationSubLayerTable {
    f32 densities[4];
    i32 mesh_indices[4]; // -1: none
    Matrix4x4 transforms[4];
};

// A wanted cell: made by the cell quadtree, completed for placement.
struct DecorationCellRecord {
    f32 size[2];
    f32 centre[3]; // world space
    u32 depth;
    const DecorationCandidate* candidate;
    u32 key;
    DecorationSubLayerTable sub_layers[4];
};

// Mesh index -1: the texel got no instance.
struct DecorationSample {
    i32 mesh_index;
    u32 sample_index;
};

// Lowest and highest height of a batch's samples.
struct DecorationBatchResult {
    f32 lowest;
    f32 highest;
};

// A filled cell. Its instance buffer (four half floats per element) reads the instance bytes.
struct DecorationCell {
    explicit DecorationCell(Allocator& allocator)
        : instances(allocator), sorted(allocator), samples(allocator), batches(allocator) {
        instance_buffer.element_type = 1;
        instance_buffer.source = &instances;
    }

    u32 key = 0;
    RenderTypedBuffer instance_buffer;
    PodArray<u8> instances;
    PodArray<u8> sorted; // finish_decoration_cell's second array, kept for its capacity
    PodArray<DecorationSample> samples;
    PodArray<DecorationBatch> batches;
    f32 box_min[3] = {};
    f32 box_max[3] = {};
    Matrix4x4 transform = Matrix4x4::identity();
    const RenderTerrain* terrain = nullptr;
};

// Fills the record's sub-layer tables from its candidate's layer and terrain drawer: densities
// times density, the layer's mesh indices, and each mesh's node transform (the identity for -1
// or an index the drawer lacks).
void fill_decoration_tables(DecorationCellRecord& record, f32 density);

// Sizes the cell's arrays for the samples and sets the declaration "terrain_decoration" up over
// them: arguments 0 and 1 the two samples (4 bytes a texel), 2 the instance bytes, 3 the sample
// entries, 4 the record (shared), 5 the batch results (one per batch, sized here). False when
// the arrays cannot be had (nothing is placed). The caller starts it with
// decoration_batch_policy.
bool prepare_decoration_job(JobDecl& job, DecorationCell& cell, const DecorationCellRecord& record,
                            const u8* sample0, const u8* sample1,
                            PodArray<DecorationBatchResult>& results);
inline constexpr BatchPolicy decoration_batch_policy{0, decoration_batch_items, 1};

// The job function.
void terrain_decoration_kernel(const JobDecl* slice);
// The declaration's batches one after another on the calling thread, as the job would cut them.
void run_decoration_batches(const JobDecl& job);

// Height bounds, batches by mesh (descending, instances without a mesh left out) and the sorted
// instance bytes; with a context, the upload of the instance buffer.
void finish_decoration_cell(DecorationCell& cell, const PodArray<DecorationBatchResult>& results,
                            RenderContext* context);

} // namespace korvalin
