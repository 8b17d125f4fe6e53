// Shadow views of spot lights over a world of 10,000 shadow casters scattered around them: the
// culling and the recording of every light's casters, through render_light_shadow, with the
// caster batches spread over 1, 2, 4 and 8 pool workers (the calling thread helps too), against
// the same work done serially on the calling thread (a world without a job dispatcher). Each
// caster records one command, as a cheap draw would. Counter: time per light.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_light.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_world_pair.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 caster_count = 10000;

struct Caster {
    static void* create(const CustomCreateParams& params, Allocator&) { return params.user; }
    static void culling_info(void* data, CullingInfo& out) {
        const f32* c = static_cast<Caster*>(data)->centre;
        out = {culling_shadow_caster,
               {c[0] - 1, c[1] - 1, c[2] - 1},
               {c[0] + 1, c[1] + 1, c[2] + 1},
               nullptr};
    }
    static void render(void*, const ObjectRenderParams& params) {
        params.context->copy_resource(1, 2, 0, nullptr);
    }

    f32 centre[3];
    CustomRenderObject description;
};

struct Scene {
    explicit Scene(JobDispatcher* jobs) : pair(true, jobs) {
        shaders.pass_index(IdHash32("shadow_caster").id, true);
        u32 seed = 12345;
        auto next = [&seed](f32 lo, f32 hi) {
            seed = seed * 1664525u + 1013904223u;
            return lo + (hi - lo) * f32(seed >> 8) / f32(1u << 24);
        };
        casters.resize(caster_count);
        for (Caster& caster : casters) {
            for (f32& c : caster.centre)
                c = next(-60, 60);
            caster.description.create = Caster::create;
            caster.description.culling_info = Caster::culling_info;
            caster.description.render = Caster::render;
            RenderWorld::create_custom_object(pair.writer, caster.description, &caster);
        }
        pair.apply();
        params.device = &device;
        params.world = &pair.world;
        params.shader_manager = &shaders;
        depth.handle = 0x01000001;
    }

    // Spot lights at the centre, each turned a little further about z.
    void render_lights(u32 lights) {
        for (u32 i = 0; i < lights; ++i) {
            LightSettings settings{};
            settings.falloff_end = 60.0f;
            settings.spot_angle_end = 1.0f;
            settings.type = light_spot;
            f32 angle = 0.39f * f32(i);
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[0][0] = std::cos(angle), pose.m[0][1] = std::sin(angle);
            pose.m[1][0] = -std::sin(angle), pose.m[1][1] = std::cos(angle);
            RenderLight light(settings, pose);
            const u64 key = u64(i) << 40;
            const RenderViewportRect rect{0, 0, 1, 1, 0, 1};
            render_light_shadow({}, &key, &depth, light, params, nullptr, results, rect,
                                Matrix4x4::identity(), false);
        }
        for (RenderContext* context : params.contexts)
            device.release_context(context);
        params.contexts.clear();
    }

    NullRenderDevice device;
    ShaderManager shaders{default_allocator()};
    test::RenderWorldPair pair;
    std::vector<Caster> casters;
    RenderTarget depth;
    ResourceGeneratorParams params{default_allocator()};
    PodArray<CullResult> results{default_allocator()};
};

void count_lights(benchmark::State& state) {
    state.counters["per_light"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_shadow_casters_jobs(benchmark::State& state) {
    test::JobPool pool(u32(state.range(1)));
    Scene scene(&pool.jobs);
    for (auto _ : state)
        scene.render_lights(u32(state.range(0)));
    count_lights(state);
}

// The second argument only pairs it with the others in the ratios.
void BM_shadow_casters_serial(benchmark::State& state) {
    Scene scene(nullptr);
    for (auto _ : state)
        scene.render_lights(u32(state.range(0)));
    count_lights(state);
}

void light_and_worker_counts(benchmark::internal::Benchmark* b) {
    for (i64 lights : {1, 4, 16})
        for (i64 workers : {1, 2, 4, 8})
            b->Args({lights, workers});
}

BENCHMARK(BM_shadow_casters_jobs)->Apply(light_and_worker_counts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shadow_casters_serial)->Apply(light_and_worker_counts)->Unit(benchmark::kMicrosecond);

const bool ratios =
    bench::add_ratio_rules({{"BM_shadow_casters_serial", "BM_shadow_casters_jobs"}});

} // namespace
} // namespace korvalin
