/*
 * Turns one terrain cell's read-back texels into packed instances grouped by mesh.
 * fill_decoration_tables copies what the mesh choice needs into the record, prepare_decoration_job
 * sizes the arrays and declares the job, the kernel writes an instance and a sample entry per
 * texel, and finish_decoration_cell sorts and uploads them. The steps must run in that order. The
 * record, the cell and the results must stay in place until the last batch has ended, because the
 * job holds bare pointers into them.
 */
#include "render_objects/decoration_placement.h"

#include "foundation/math/half_float.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/twins/render_terrain.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// The 32-bit generator: each draw steps the state and gives it as a fraction of 2^32. Kept in
// double: as a float the largest states would round to 1, and densities summing to 1 must give
// every texel a mesh.
struct Draws {
    u32 state;
    f64 next() {
        // Unsigned overflow is the modulus here. The state is stepped before it is read, so a seed
        // of 0 first gives 1013904223 / 2^32, about 0.236.
        state = state * 1664525u + 1013904223u;
        return f64(state) * (1.0 / 4294967296.0);
    }
};

u16 half_of(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return float_to_half(bits);
}

} // namespace

// The node transforms are copied out of the drawer so that the kernel needs nothing but the record
// and the samples. The candidate with its terrain and layer must be set, as none of them is
// tested.
void fill_decoration_tables(DecorationCellRecord& record, f32 density) {
    const DecorationCandidate& candidate = *record.candidate;
    const auto& entries = candidate.terrain->drawer().entries();
    for (u32 v = 0; v < 4; ++v) {
        const TerrainSubLayer& source = candidate.layer->sub_layers[v];
        DecorationSubLayerTable& table = record.sub_layers[v];
        for (u32 u = 0; u < 4; ++u) {
            // Scaling thins the cover: densities 0.5 and 0.5 at density 0.5 become 0.25 and 0.25,
            // and half of the draws then find no mesh.
            table.densities[u] = density * source.densities[u];
            i32 mesh = source.mesh_indices[u];
            table.mesh_indices[u] = mesh;
            table.transforms[u] = mesh >= 0 && u32(mesh) < entries.size()
                                      ? entries[u32(mesh)]->node_transform
                                      : Matrix4x4::identity();
        }
    }
}

bool prepare_decoration_job(JobDecl& job, DecorationCell& cell, const DecorationCellRecord& record,
                            const u8* sample0, const u8* sample1,
                            PodArray<DecorationBatchResult>& results) {
    const u32 n = decoration_samples;
    cell.key = record.key;
    if (!cell.instances.resize(decoration_instance_bytes * n) || !cell.samples.resize(n) ||
        !results.resize(batch_count(n, decoration_batch_policy))) {
        // With no samples, finish_decoration_cell has nothing to sort or place, so the cell gets
        // no batches.
        cell.samples.clear();
        results.clear();
        return false;
    }
    job.init("terrain_decoration");
    job.set_function(terrain_decoration_kernel);
    job.set_argument(0, const_cast<u8*>(sample0), 4, 0);
    job.set_argument(1, const_cast<u8*>(sample1), 4, 0);
    job.set_argument(2, cell.instances.data(), decoration_instance_bytes, 0);
    job.set_argument(3, cell.samples.data(), sizeof(DecorationSample), 0);
    // A stride of 0 hands the same record to every batch, while the arguments above advance by one
    // item's bytes.
    job.set_argument(4, const_cast<DecorationCellRecord*>(&record), 0, 0);
    job.set_argument(5, results.data(), sizeof(DecorationBatchResult), job_argument_per_batch);
    job.set_count(n);
    job.first = 0;
    return true;
}

// The array arguments start at the slice's own first item and are indexed with i. The position in
// the cell and the stored sample index need the cell-wide g.
void terrain_decoration_kernel(const JobDecl* slice) {
    const u8* heights = slice->argument<const u8>(0);
    const u8* weights = slice->argument<const u8>(1);
    u8* instances = slice->argument<u8>(2);
    auto* samples = slice->argument<DecorationSample>(3);
    const auto& record = *slice->argument<const DecorationCellRecord>(4);
    auto* result = slice->argument<DecorationBatchResult>(5);
    const DecorationCandidate& candidate = *record.candidate;
    const f32 w = record.size[0], h = record.size[1];
    const f32 cx = record.centre[0], cy = record.centre[1];
    const f32 height_range = candidate.extents[2];
    const f32 base_z = candidate.world.m[3][2];

    // With 512 texels to a batch, batch 1 is seeded with the key plus 512. Changing the batch size
    // therefore changes the placement.
    Draws draws{record.key + slice->first};
    f32 lowest = FLT_MAX, highest = -FLT_MAX;
    for (u32 i = 0; i < slice->count; ++i) {
        const u32 g = slice->first + i;
        const u8* b = heights + 4 * i;
        const u8* c = weights + 4 * i;
        samples[i].sample_index = g;

        // Sub-layer and mesh.
        f32 w0 = c[0] / 255.0f, w1 = c[1] / 255.0f, w2 = c[2] / 255.0f, w3 = c[3] / 255.0f;
        i32 mesh = -1;
        u32 v = 0, u = 0;
        // A texel with no weight takes no mesh draw, so a texel uses two or three draws. The order
        // of the draws is part of the result: an extra one would move the later instances of the
        // batch.
        if (w0 + w1 + w2 + w3 > 0.0f) {
            // Each weight in turn pulls s towards its sub-layer's index, and the result is
            // rounded. Weights {0, 255, 51, 0} give 1, then 1 x 0.8 + 2 x 0.2 = 1.2, so sub-layer
            // 1. Weight 0 alone leaves s at 0.
            f32 s = 0.0f * (1.0f - w1) + w1;
            s = s * (1.0f - w2) + 2.0f * w2;
            s = s * (1.0f - w3) + 3.0f * w3;
            v = u32(std::clamp(std::floor(s + 0.5f), 0.0f, 3.0f));
            const DecorationSubLayerTable& table = record.sub_layers[v];
            // The draw is held against running sums. With densities 0.25, 0.25, 0, 0 a draw of 0.3
            // picks entry 1, and 0.7 passes every sum and leaves the texel empty. An entry of
            // density 0 cannot be picked, since it does not raise the sum.
            f64 r = draws.next();
            f32 sum = 0.0f;
            for (u = 0; u < 4; ++u) {
                sum += table.densities[u];
                if (r < sum)
                    break;
            }
            if (u < 4) {
                mesh = table.mesh_indices[u];
            } else {
                u = 0;
            }
        }
        samples[i].mesh_index = mesh;

        // Height and normal.
        f32 z = (b[0] / 255.0f + b[1] / 255.0f / 255.0f) * height_range + base_z;
        f32 nx = b[2] / 128.0f - 1.0f, ny = b[3] / 128.0f - 1.0f;
        // Byte pairs can describe an x and y longer than 1, such as 0.9 and 0.9. The clamp keeps
        // the root real, and the division below brings the length back to 1.
        f32 nz = std::sqrt(std::max(0.0f, 1.0f - nx * nx - ny * ny));
        f32 length = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (length >= 0.0001f) {
            nx /= length, ny /= length, nz /= length;
        } else {
            nx = ny = nz = 0.0f;
        }

        // The frame follows the normal; its x and y rows are left unnormalised.
        Matrix4x4 frame = Matrix4x4::identity();
        // The x row is at right angles to the normal and the y row is the cross product of normal
        // and x row. Both have length sqrt(nx² + nz²): 1 on flat ground, where the frame is the
        // identity, and 0.8 for the normal (0, 0.6, 0.8).
        const f32 rows[3][3] = {{nz, 0.0f, -nx}, {-nx * ny, nx * nx + nz * nz, -ny * nz}, {nx, ny, nz}};
        for (u32 r = 0; r < 3; ++r)
            for (u32 k = 0; k < 3; ++k)
                frame.m[r][k] = rows[r][k];

        f32 r1 = f32(draws.next());
        f32 r2 = f32(draws.next());
        // Sample 130 is column 2, row 2. In a cell 64 wide centred on 0 its x lies between -30 and
        // -29, depending on the jitter.
        const f32 p[3] = {(f32(g % decoration_sample_side) + r1) * w / 64.0f + cx - w / 2.0f,
                          (f32(g / decoration_sample_side) + r2) * h / 64.0f + cy - h / 2.0f, z};

        Matrix4x4 matrix = mesh >= 0 ? multiply_matrices(record.sub_layers[v].transforms[u], frame)
                                     : frame;
        // The position goes in after the product, so the frame does not turn it.
        for (u32 k = 0; k < 3; ++k)
            matrix.m[3][k] += p[k];

        u16 halves[12];
        for (u32 k = 0; k < 3; ++k) {
            halves[4 * k + 0] = half_of(matrix.m[0][k]);
            halves[4 * k + 1] = half_of(matrix.m[1][k]);
            halves[4 * k + 2] = half_of(matrix.m[2][k]);
            halves[4 * k + 3] = half_of(matrix.m[3][k]);
        }
        std::memcpy(instances + decoration_instance_bytes * i, halves, sizeof halves);

        // Texels without a mesh count too, so the bounds cover the sampled ground and not just the
        // instances.
        lowest = std::min(lowest, z);
        highest = std::max(highest, z);
    }
    *result = {lowest, highest};
}

void run_decoration_batches(const JobDecl& job) {
    // A size of 0 must stop the loop, because first would not advance. The last slice is cut to
    // what is left.
    u32 size = batch_size(job.count, decoration_batch_policy);
    for (u32 batch = 0, first = 0; size && first < job.count; ++batch, first += size) {
        JobDecl slice = JobDecl::slice(job, batch, first, std::min(size, job.count - first));
        terrain_decoration_kernel(&slice);
    }
}

// Run this once per kernel run, after the last batch. It leaves the instance bytes in sorted order
// while sample_index still names the old positions, so a second call would copy the wrong records.
void finish_decoration_cell(DecorationCell& cell, const PodArray<DecorationBatchResult>& results,
                            RenderContext* context) {
    // Height bounds: the box reaches one unit above the highest sample.
    f32 min_z = FLT_MAX, max_z = -FLT_MAX;
    for (const DecorationBatchResult& result : results) {
        min_z = std::min(min_z, result.lowest);
        max_z = std::max(max_z, result.highest);
    }
    // Heights from 10 to 13 give half = 2: the centre goes to 12 and the box covers 10 to 14.
    f32 half = (max_z + 1.0f - min_z) * 0.5f;
    cell.transform.m[3][2] = min_z + half;
    cell.box_min[2] = -half;
    cell.box_max[2] = half;

    // By mesh, descending: the instances without a mesh (-1) come last and are left out. Equal
    // meshes keep sample order, so the bytes do not depend on the sort.
    std::sort(cell.samples.begin(), cell.samples.end(),
              [](const DecorationSample& a, const DecorationSample& b) {
                  return a.mesh_index != b.mesh_index ? a.mesh_index > b.mesh_index
                                                      : a.sample_index < b.sample_index;
              });
    cell.batches.clear();
    u32 placed = 0;
    if (cell.sorted.resize(cell.instances.size())) {
        for (const DecorationSample& sample : cell.samples) {
            if (sample.mesh_index < 0)
                break;
            // A change of mesh opens a batch at the current instance. Sorted meshes 5, 5, 2, -1
            // give one batch of two from instance 0 and one of one from instance 2.
            if (cell.batches.empty() || i32(cell.batches.back().mesh_index) != sample.mesh_index) {
                u32 count = cell.batches.size();
                cell.batches.push_back({placed, 0, u32(sample.mesh_index)});
                // The batch list could not grow. The batches made so far are complete and stay.
                if (cell.batches.size() == count)
                    break;
            }
            std::memcpy(cell.sorted.data() + decoration_instance_bytes * placed,
                        cell.instances.data() +
                            decoration_instance_bytes * u64(sample.sample_index),
                        decoration_instance_bytes);
            ++placed;
            ++cell.batches.back().instance_count;
        }
        // Swapping contents leaves instance_buffer.source, which points at the member, valid.
        cell.instances.swap(cell.sorted);
    }
    // The size spans the whole array. Bytes after the placed instances belong to no batch.
    cell.instance_buffer.size = cell.instances.size();
    if (context && cell.instance_buffer.handle != no_render_handle)
        context->update_resource(&cell.instance_buffer);
}

} // namespace korvalin
