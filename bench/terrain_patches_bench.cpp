// A terrain's per-view CPU work: collecting the visible patches of its quadtree for a LOD
// position, sorting them nearest first and writing their 32-byte records, at four camera
// positions (the middle, an edge, a corner, far outside), against drawing a naive full grid: every
// patch at the finest depth written without a quadtree. The terrain is 1024 x 1024 with a full
// tree of depth 6 (4,096 finest patches of 16 x 16), seen through a camera 40 up looking along +y
// whose clip space holds the whole terrain, so only the level of detail decides. Counters: the
// patches drawn per view, and time per view.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_terrain.h"
#include "tests/support/terrain_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 depth = 6;
constexpr f32 half = 512.0f;

struct Scene {
    Scene() : nodes(test::full_patch_tree(depth, 0.0f, 8.0f)) {
        settings.layer_count = 0;
        terrain = test::make_render_terrain(nodes, half, 8.0f, settings);
        // A clip space holding every box: the level of detail alone decides.
        clip = Matrix4x4::identity();
        clip.m[0][0] = clip.m[1][1] = clip.m[2][2] = 1.0f / 4096.0f;
        clip.m[3][2] = 0.5f;
        near = {{0, 1, 0}, {0, 1, 0, 0}, -600.0f};
    }

    std::vector<TerrainPatchNode> nodes;
    TerrainSettings settings{};
    std::unique_ptr<RenderTerrain> terrain;
    Matrix4x4 clip;
    FrustumPlane near;
};

Scene& scene() {
    static Scene instance;
    return instance;
}

const f32 positions[4][2] = {{0, 0}, {0, -500}, {-500, -500}, {-3000, 0}};

void write_record(u8* out, const f32 centre[2], const f32 size[2], f32 morph_end, f32 morph_start,
                  f32 patch_depth) {
    const f32 words[6] = {centre[0], centre[1], size[0], size[1], morph_end, morph_start};
    std::memcpy(out, words, sizeof words);
    std::memcpy(out + 28, &patch_depth, 4);
}

void BM_terrain_patches(benchmark::State& state) {
    Scene& s = scene();
    const f32* at = positions[state.range(0)];
    const f32 lod[3] = {at[0], at[1], 0.0f};
    const f32 centre[3] = {0, 0, 0}, size[2] = {2 * half, 2 * half};
    PodArray<TerrainPatch> patches(default_allocator());
    PodArray<u8> records(default_allocator());
    for (auto _ : state) {
        patches.clear();
        s.terrain->collect_patches(0, centre, size, 0, s.clip, lod, s.near, size[0], patches);
        std::sort(patches.begin(), patches.end(), [](const TerrainPatch& a, const TerrainPatch& b) {
            return a.view_depth < b.view_depth;
        });
        records.resize(terrain_patch_bytes * patches.size());
        for (u32 i = 0; i < patches.size(); ++i) {
            const TerrainPatch& p = patches[i];
            write_record(records.data() + i * terrain_patch_bytes, p.centre, p.size, p.morph_end,
                         p.morph_start, f32(p.depth));
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["patches"] = double(patches.size());
    state.counters["per_view"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every finest patch, in row order, with the same record; the argument only pairs it with the
// engine's positions in the ratios.
void BM_naive_full_grid(benchmark::State& state) {
    constexpr u32 side = 1u << depth;
    constexpr f32 cell = 2 * half / f32(side);
    std::vector<u8> records(terrain_patch_bytes * side * side);
    for (auto _ : state) {
        for (u32 y = 0; y < side; ++y) {
            for (u32 x = 0; x < side; ++x) {
                const f32 centre[2] = {-half + (f32(x) + 0.5f) * cell,
                                       -half + (f32(y) + 0.5f) * cell};
                const f32 size[2] = {cell, cell};
                write_record(records.data() + (y * side + x) * terrain_patch_bytes, centre, size,
                             0.0f, 0.0f, f32(depth));
            }
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["patches"] = double(side * side);
    state.counters["per_view"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_terrain_patches)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_naive_full_grid)->DenseRange(0, 3)->UseRealTime();

const bool ratios = bench::add_ratio_rules({{"BM_naive_full_grid/", "BM_terrain_patches/"}});

} // namespace
} // namespace korvalin
