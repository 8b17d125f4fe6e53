// Culling a set of 16,384 boxes against a camera: the engine's kernel on one thread and as a
// culling job of 512-entry batches on 1 to 8 pool workers (the calling thread helps too), against
// a plain scalar loop that transforms the same eight corners and tests the six clip planes one
// corner and one plane at a time. Boxes are placed at random around the camera, about a fifth of
// them visible; the frustum-plane sphere pre-test is left out so that every variant tests every
// box. Counter: time per entry.
#include "bench/bench_ratios.h"
#include "renderer/twins/render_camera.h"
#include "renderer/world/culling.h"
#include "tests/support/job_pool.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 entry_count = 16384;

struct Scene {
    Scene() {
        RenderCamera camera(CameraProjection{0.5f, 200.0f, 1.2f, 0, 0, 0, 0, 1},
                            Matrix4x4::identity());
        camera.update_view_projection(16.0f, 9.0f, -1.0f);
        view_projection = camera.projection_matrix; // the camera sits at the origin
        u32 seed = 12345;
        auto next = [&seed](f32 lo, f32 hi) {
            seed = seed * 1664525u + 1013904223u;
            return lo + (hi - lo) * f32(seed >> 8) / f32(1u << 24);
        };
        entries.reserve(entry_count);
        for (u32 i = 0; i < entry_count; ++i) {
            Matrix4x4 world = Matrix4x4::identity();
            world.m[3][0] = next(-150, 150);
            world.m[3][1] = next(-150, 150);
            world.m[3][2] = next(-50, 50);
            f32 size = next(0.5f, 4.0f);
            const f32 min[3] = {-size, -size, -size};
            const f32 max[3] = {size, size, size};
            entries.push_back(make_cull_entry(world, min, max, 2, i, false));
        }
        results.resize(entry_count);
    }

    Matrix4x4 view_projection;
    std::vector<CullEntry> entries;
    std::vector<CullResult> results;
};

Scene& scene() {
    static Scene instance;
    return instance;
}

// The reference: one corner, one plane at a time.
bool scalar_visible(const CullEntry& entry, const Matrix4x4& view_projection) {
    f32 m[4][4];
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            m[r][c] = 0.0f;
            for (u32 k = 0; k < 4; ++k)
                m[r][c] += entry.world.m[r][k] * view_projection.m[k][c];
        }
    }
    bool inside[6] = {};
    for (u32 corner = 0; corner < 8; ++corner) {
        f32 p[3] = {corner & 1 ? entry.local_min[0] : entry.local_max[0],
                    corner & 2 ? entry.local_max[1] : entry.local_min[1],
                    corner & 4 ? entry.local_max[2] : entry.local_min[2]};
        f32 clip[4];
        for (u32 c = 0; c < 4; ++c)
            clip[c] = p[0] * m[0][c] + p[1] * m[1][c] + p[2] * m[2][c] + m[3][c];
        inside[0] |= clip[0] < clip[3];
        inside[1] |= -clip[3] < clip[0];
        inside[2] |= clip[1] < clip[3];
        inside[3] |= -clip[3] < clip[1];
        inside[4] |= clip[2] < clip[3];
        inside[5] |= 0.0f < clip[2];
    }
    return inside[0] && inside[1] && inside[2] && inside[3] && inside[4] && inside[5];
}

void count_entries(benchmark::State& state) {
    state.counters["per_entry"] =
        benchmark::Counter(double(entry_count), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_culling_kernel(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        cull_entries(s.entries.data(), s.results.data(), entry_count, s.view_projection, nullptr);
        benchmark::DoNotOptimize(s.results.data());
    }
    count_entries(state);
    // The comparison is only fair while both variants agree.
    for (u32 i = 0; i < entry_count; ++i) {
        if (is_visible(s.results[i]) != scalar_visible(s.entries[i], s.view_projection)) {
            state.SkipWithError("the kernel and the scalar loop disagree");
            break;
        }
    }
}

void BM_culling_job(benchmark::State& state) {
    Scene& s = scene();
    test::JobPool pool(u32(state.range(0)));
    for (auto _ : state) {
        run_culling_job("culling_bench", s.results.data(), s.entries.data(), entry_count,
                        s.view_projection, &pool.jobs, culling_kernel, false, nullptr);
        benchmark::DoNotOptimize(s.results.data());
    }
    count_entries(state);
}

// The argument only pairs it with the others in the ratios.
void BM_scalar_clip_planes(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        for (u32 i = 0; i < entry_count; ++i) {
            const CullEntry& entry = s.entries[i];
            bool visible = scalar_visible(entry, s.view_projection);
            s.results[i] = CullResult{entry.type_id, entry.id, u8(entry.flags | (visible ? 2 : 0))};
        }
        benchmark::DoNotOptimize(s.results.data());
    }
    count_entries(state);
}

BENCHMARK(BM_culling_kernel)->Arg(0)->UseRealTime();
BENCHMARK(BM_culling_job)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_scalar_clip_planes)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

const bool ratios = bench::add_ratio_rules({
    {"BM_scalar_clip_planes/", "BM_culling_kernel/"},
    {"BM_scalar_clip_planes/", "BM_culling_job/"},
});

} // namespace
} // namespace korvalin
