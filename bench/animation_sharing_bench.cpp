// Shared playback: 1,000 instances of one 60-bone clip playing in step, one AnimationPlayer frame
// (steps, update with its jobs, default flags) per iteration, on 1, 2 and 4 pool workers (the
// calling thread helps too), so that a machine of two cores has its own figures. The engine
// shares one evaluation between all of them; the reference is the same player with sharing off
// (a start time of 0 joins nothing), one evaluation and one job item per instance.
//
// Counters: per_instance (time per instance and frame), evaluations (how many ran).
#include "animation/animation_player.h"
#include "animation/animation_resource.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/animation_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 instance_count = 1000;
constexpr u32 bone_count = 60;

const bool ratios = bench::add_ratio_rules({{"BM_unshared_", "BM_shared_"}});

// A looping 2-second clip keyed at 30 Hz.
struct Clip {
    Clip() {
        std::string text = "length 2\n";
        char line[160];
        for (u32 b = 0; b < bone_count; ++b)
            for (u32 k = 0; k <= 60; ++k) {
                f32 t = f32(k) / 30.0f, a = 0.5f * std::sin(t * 3.0f + f32(b));
                std::snprintf(line, sizeof line,
                              "position %u %.9g %.9g 0 1\nrotation %u %.9g 0 0 %.9g %.9g\n", b, t,
                              std::sin(t + f32(b)), b, t, std::sin(a), std::cos(a));
                text += line;
            }
        std::string bytes = data_writer::write_animation(text);
        block.reset(new Line[bytes.size() / sizeof(Line) + 1]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        if (AnimationResource::check(block.get(), bytes.size()))
            std::abort();
    }
    const AnimationResource* resource() const {
        return reinterpret_cast<const AnimationResource*>(block.get());
    }
    struct alignas(16) Line {
        u8 bytes[16];
    };
    std::unique_ptr<Line[]> block;
};

void frame(AnimationPlayer& player, const std::vector<u32>& instances) {
    for (u32 instance : instances)
        player.add_time(instance, 1.0f / 60.0f);
    player.update(nullptr);
    player.set_all_evaluate_flags(1);
}

void run(benchmark::State& state, f32 max_start_time) {
    static const Clip clip;
    test::JobPool pool(u32(state.range(0)));
    AnimationPlayer player(pool.jobs);
    AnimationPlaybackParameters parameters{max_start_time, 0.2f, 0.5f};
    // The first instance runs a frame ahead, so that the others can join it.
    std::vector<u32> instances{player.play(clip.resource(), true, &parameters, nullptr, 1)};
    frame(player, instances);
    while (instances.size() < instance_count)
        instances.push_back(player.play(clip.resource(), true, &parameters, nullptr, 1));
    for (auto _ : state)
        frame(player, instances);
    state.counters["per_instance"] =
        benchmark::Counter(double(state.iterations()) * instance_count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["evaluations"] = double(player.evaluation_count());
    for (u32 instance : instances)
        player.stop(instance);
}

void BM_shared_players(benchmark::State& state) {
    run(state, 0.5f);
}

void BM_unshared_players(benchmark::State& state) {
    run(state, 0.0f);
}

BENCHMARK(BM_shared_players)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_unshared_players)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

} // namespace
} // namespace korvalin
