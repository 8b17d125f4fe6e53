// Decoration placement: what the "terrain_decoration" kernel makes of a cell's two samples (the
// sub-layer from the weights, the mesh from the densities, the draws each texel takes, the
// frame and position it writes as half floats) and how finishing a cell sorts its instances into
// batches and sets its height bounds.
#include "foundation/math/half_float.h"
#include "foundation/memory/memory_globals.h"
#include "render_objects/decoration_placement.h"
#include "tests/support/job_pool.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 key = 1234;

// Instance i's twelve half floats.
std::vector<u16> halves_of(const PodArray<u8>& bytes, u32 i) {
    std::vector<u16> out(12);
    std::memcpy(out.data(), bytes.data() + decoration_instance_bytes * i, 24);
    return out;
}

f32 float_of(u16 bits) {
    Imath::half h;
    h.setBits(bits);
    return f32(h);
}

// A 16 x 16 cell around (0, 0) of a terrain 4 high whose node sits at z = 10. Sub-layer v's
// first slot holds mesh v with density 1 unless a test changes it.
struct Placement : ::testing::Test {
    Placement() : heights(4 * decoration_samples), weights(4 * decoration_samples) {
        candidate.extents[0] = candidate.extents[1] = 16.0f;
        candidate.extents[2] = 4.0f;
        candidate.world = Matrix4x4::identity();
        candidate.world.m[3][2] = 10.0f;
        record.size[0] = record.size[1] = 16.0f;
        record.candidate = &candidate;
        record.key = key;
        for (u32 v = 0; v < 4; ++v) {
            DecorationSubLayerTable& table = record.sub_layers[v];
            for (u32 u = 0; u < 4; ++u) {
                table.densities[u] = u == 0 ? 1.0f : 0.0f;
                table.mesh_indices[u] = u == 0 ? i32(v) : -1;
                table.transforms[u] = Matrix4x4::identity();
            }
        }
        // Flat ground, normal straight up.
        for (u32 g = 0; g < decoration_samples; ++g)
            set_height(g, 0, 0, 128, 128);
    }

    void set_height(u32 g, u8 b0, u8 b1, u8 b2, u8 b3) {
        const u8 t[4] = {b0, b1, b2, b3};
        std::memcpy(&heights[4 * g], t, 4);
    }
    void set_weights(u32 g, u8 c0, u8 c1, u8 c2, u8 c3) {
        const u8 t[4] = {c0, c1, c2, c3};
        std::memcpy(&weights[4 * g], t, 4);
    }
    void fill_weights(u8 c0, u8 c1, u8 c2, u8 c3) {
        for (u32 g = 0; g < decoration_samples; ++g)
            set_weights(g, c0, c1, c2, c3);
    }

    // The kernel over the whole cell, on jobs or on this thread.
    void place(JobDispatcher* jobs = nullptr) {
        JobDecl job;
        ASSERT_TRUE(prepare_decoration_job(job, cell, record, heights.data(), weights.data(),
                                           results));
        if (jobs)
            jobs->run(job, decoration_batch_policy);
        else
            run_decoration_batches(job);
    }

    std::vector<u8> heights, weights;
    DecorationCandidate candidate{};
    DecorationCellRecord record{};
    DecorationCell cell{default_allocator()};
    PodArray<DecorationBatchResult> results{default_allocator()};
};

TEST_F(Placement, WeightsChooseTheSubLayerAndItsDensitiesTheMesh) {
    struct Case {
        u8 weights[4];
        i32 mesh;
    } cases[] = {
        {{0, 255, 0, 0}, 1},   {{0, 153, 153, 0}, 1}, // s = 0.6 x 0.4 + 1.2 = 1.44
        {{0, 0, 0, 255}, 3},   {{255, 0, 0, 0}, 0},   {{0, 0, 255, 0}, 2},
        {{0, 0, 0, 0}, -1}, // no weight: no mesh
    };
    for (const Case& c : cases) {
        fill_weights(c.weights[0], c.weights[1], c.weights[2], c.weights[3]);
        place();
        ASSERT_EQ(cell.samples.size(), decoration_samples);
        for (const DecorationSample& sample : cell.samples)
            ASSERT_EQ(sample.mesh_index, c.mesh) << int(c.weights[1]) << "," << int(c.weights[2]);
    }
    // Densities summing to 1 give every texel a mesh, to 0 none.
    fill_weights(0, 255, 0, 0);
    record.sub_layers[1].densities[0] = 0.25f;
    record.sub_layers[1].densities[1] = 0.75f;
    record.sub_layers[1].mesh_indices[1] = 7;
    place();
    u32 sevens = 0;
    for (const DecorationSample& sample : cell.samples) {
        ASSERT_TRUE(sample.mesh_index == 1 || sample.mesh_index == 7);
        sevens += sample.mesh_index == 7;
    }
    EXPECT_GT(sevens, decoration_samples / 2);
    EXPECT_LT(sevens, decoration_samples);
    record.sub_layers[1].densities[0] = record.sub_layers[1].densities[1] = 0.0f;
    place();
    for (const DecorationSample& sample : cell.samples)
        ASSERT_EQ(sample.mesh_index, -1);
}

// A texel without weight skips the mesh draw: its jitter takes the first two draws of its batch;
// with weights the mesh draw comes first. The frame follows the normal; the height is the
// terrain's range over the two height bytes plus the node's z.
TEST_F(Placement, TexelsTakeTheirDrawsInOrderAndWriteTheirFrameAsHalfFloats) {
    auto draws = [](u32 state, u32 n) {
        std::vector<f32> out;
        for (u32 i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            out.push_back(f32(f64(state) / 4294967296.0));
        }
        return out;
    };
    set_weights(0, 0, 0, 0, 0);
    set_weights(512, 255, 0, 0, 0); // first of the second batch
    set_height(512, 128, 64, 160, 96);
    place();

    // Texel 0: no mesh, the identity frame of an upright normal, jitter from draws 1 and 2.
    std::vector<f32> first = draws(key, 2);
    std::vector<u16> t0 = halves_of(cell.instances, 0);
    EXPECT_EQ(float_of(t0[3]), f32(Imath::half((0 + first[0]) * 16 / 64 - 8)));
    EXPECT_EQ(float_of(t0[7]), f32(Imath::half((0 + first[1]) * 16 / 64 - 8)));
    EXPECT_EQ(float_of(t0[11]), 10.0f);
    const f32 identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (u32 k = 0; k < 3; ++k)
        for (u32 r = 0; r < 3; ++r)
            EXPECT_EQ(float_of(t0[4 * k + r]), identity[r][k]);

    // Texel 512 (row 8, column 0): the mesh draw, then its jitter, seeded with key + 512.
    std::vector<f32> second = draws(key + 512, 3);
    std::vector<u16> t = halves_of(cell.instances, 512);
    f32 nx = 160 / 128.0f - 1, ny = 96 / 128.0f - 1;
    f32 nz = std::sqrt(1 - nx * nx - ny * ny);
    f32 length = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= length, ny /= length, nz /= length;
    const f32 rows[3][3] = {{nz, 0, -nx}, {-nx * ny, nx * nx + nz * nz, -ny * nz}, {nx, ny, nz}};
    const f32 p[3] = {(0 + second[1]) * 16 / 64 - 8, (8 + second[2]) * 16 / 64 - 8,
                      (128 / 255.0f + 64 / 255.0f / 255.0f) * 4 + 10};
    for (u32 k = 0; k < 3; ++k) {
        for (u32 r = 0; r < 3; ++r)
            EXPECT_EQ(t[4 * k + r], Imath::half(rows[r][k]).bits()) << k << "," << r;
        EXPECT_EQ(t[4 * k + 3], Imath::half(p[k]).bits()) << k;
    }
    EXPECT_EQ(cell.samples[512].mesh_index, 0);
}

TEST_F(Placement, TheSameKeyAndSamplesGiveTheSameBytesOnAnyNumberOfWorkers) {
    for (u32 g = 0; g < decoration_samples; ++g) {
        set_height(g, u8(g * 7), u8(g * 13), u8(100 + g % 57), u8(90 + g % 71));
        set_weights(g, u8(g % 3 * 60), u8(g % 5 * 50), u8(g % 7 * 30), u8(g % 11 * 20));
    }
    record.sub_layers[1].densities[0] = 0.4f;
    record.sub_layers[2].densities[0] = 0.7f;
    place();
    std::vector<u8> inline_bytes(cell.instances.begin(), cell.instances.end());
    for (u32 workers : {1u, 8u}) {
        test::JobPool pool(workers);
        std::memset(cell.instances.data(), 0, cell.instances.size());
        place(&pool.jobs);
        EXPECT_EQ(std::vector<u8>(cell.instances.begin(), cell.instances.end()), inline_bytes)
            << workers;
    }
    // Another key places differently.
    record.key = key + 1;
    place();
    EXPECT_NE(std::vector<u8>(cell.instances.begin(), cell.instances.end()), inline_bytes);
}

TEST_F(Placement, FinishingSortsByMeshDescendingAndClosesTheLastBatch) {
    // Columns below 16 are sub-layer 1 (mesh 1), the rest sub-layer 0 (mesh 0): every texel has
    // a mesh.
    for (u32 g = 0; g < decoration_samples; ++g)
        set_weights(g, g % 64 < 16 ? 0 : 255, g % 64 < 16 ? 255 : 0, 0, 0);
    place();
    PodArray<u8> placed(default_allocator());
    placed.assign(cell.instances);
    finish_decoration_cell(cell, results, nullptr);
    ASSERT_EQ(cell.batches.size(), 2u);
    EXPECT_EQ(cell.batches[0].mesh_index, 1u);
    EXPECT_EQ(cell.batches[0].first_instance, 0u);
    EXPECT_EQ(cell.batches[0].instance_count, 1024u);
    EXPECT_EQ(cell.batches[1].mesh_index, 0u);
    EXPECT_EQ(cell.batches[1].first_instance, 1024u);
    EXPECT_EQ(cell.batches[1].instance_count, 3072u);
    EXPECT_EQ(cell.instance_buffer.size, 24u * decoration_samples);
    // Instance 0 is texel 0 (mesh 1, column 0); instance 1024 is texel 16, the first of mesh 0.
    EXPECT_EQ(std::memcmp(cell.instances.data(), placed.data(), 24), 0);
    EXPECT_EQ(std::memcmp(cell.instances.data() + 24 * 1024, placed.data() + 24 * 16, 24), 0);
}

TEST_F(Placement, ACellWithoutMeshesHasNoBatchesButBoundsFromEverySample) {
    fill_weights(0, 0, 0, 0);
    set_height(5, 255, 255, 128, 128);    // the highest: the whole range, 14
    set_height(4000, 0, 0, 128, 128);     // the lowest: the node's z, 10
    for (u32 g = 0; g < decoration_samples; ++g) {
        if (g != 5 && g != 4000)
            set_height(g, 100, 0, 128, 128);
    }
    place();
    finish_decoration_cell(cell, results, nullptr);
    EXPECT_TRUE(cell.batches.empty());
    f32 highest = (1.0f + 1.0f / 255.0f) * 4.0f + 10.0f;
    f32 half = (highest + 1.0f - 10.0f) * 0.5f;
    EXPECT_FLOAT_EQ(cell.transform.m[3][2], 10.0f + half);
    EXPECT_FLOAT_EQ(cell.box_min[2], -half);
    // The box reaches one unit above the highest sample.
    EXPECT_FLOAT_EQ(cell.transform.m[3][2] + cell.box_max[2], highest + 1.0f);
}

TEST(HalfFloats, TheFoundationsConversionMatchesImathForTheValuesPlacementWrites) {
    // Frame entries, jitter positions of cells near and far, heights, tiny and huge values. (A
    // negative zero, which a frame row can hold, packs as +0 by the foundation's own rule: the
    // same value.)
    const f32 values[] = {0.0f,    1.0f,      -1.0f,    0.70710678f, -0.3125f, 0.99987f,
                          3.25f,   -7.96875f, 123.456f, -1000.5f,    2047.75f, 10.0039f,
                          6.1e-5f, 1e-7f,     65504.0f, 70000.0f,    0.1f};
    for (f32 value : values) {
        u32 bits;
        std::memcpy(&bits, &value, 4);
        EXPECT_EQ(float_to_half(bits), Imath::half(value).bits()) << value;
    }
}

} // namespace
} // namespace korvalin
