// The World's flow timers: 10,000 inputs queued with delays spread over ten seconds, then all run
// in due order once the world's time has passed them (World::queue_flow_event and
// run_due_flow_events), against the same entries in a std::priority_queue ordered by due time,
// popped and delivered the same way. Both deliver into a graph with no nodes, so what is measured
// is the queue. Counter: timers per second.
#include "foundation/memory/memory_globals.h"
#include "tests/support/doubles/world_kit.h"
#include "world/world.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>

#include <queue>
#include <random>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 timer_count = 10000;

// A compiled graph of no nodes: every input it is given finds nothing to run.
alignas(8) const u8 empty_graph[64] = {};

std::vector<f32> delays() {
    std::mt19937 random(42);
    std::uniform_real_distribution<f32> delay(0.001f, 10.0f);
    std::vector<f32> out(timer_count);
    for (f32& d : out)
        d = delay(random);
    return out;
}

FlowInstance level_context() {
    return FlowInstance{empty_graph, nullptr, nullptr, 0, flow_owner_level};
}

void count_timers(benchmark::State& state) {
    state.counters["timers"] =
        benchmark::Counter(double(state.iterations()) * timer_count, benchmark::Counter::kIsRate);
}

void BM_world_flow_timers(benchmark::State& state) {
    test::WorldKit kit;
    World& world = *kit.world;
    std::vector<f32> due = delays();
    FlowInstance context = level_context();
    for (auto _ : state) {
        world.set_elapsed_time(0);
        for (u32 i = 0; i < timer_count; ++i)
            world.queue_flow_event(due[i], &context, i);
        world.set_elapsed_time(100);
        world.run_due_flow_events();
    }
    count_timers(state);
}

struct LaterFirst {
    bool operator()(const FlowTimer& a, const FlowTimer& b) const {
        return a.due_time > b.due_time;
    }
};

void BM_std_priority_queue_timers(benchmark::State& state) {
    std::vector<f32> due = delays();
    FlowInstance context = level_context();
    std::priority_queue<FlowTimer, std::vector<FlowTimer>, LaterFirst> timers;
    for (auto _ : state) {
        f32 time = 0;
        for (u32 i = 0; i < timer_count; ++i)
            timers.push(FlowTimer{time + due[i], 0xFFFF, i, context});
        time = 100;
        while (!timers.empty() && time > timers.top().due_time) {
            FlowTimer entry = timers.top();
            timers.pop();
            entry.context.trigger_input(entry.node);
        }
    }
    count_timers(state);
}

BENCHMARK(BM_world_flow_timers);
BENCHMARK(BM_std_priority_queue_timers);

const bool ratios = bench::add_ratio_rules({
    {"BM_std_priority_queue_timers", "BM_world_flow_timers"},
});

} // namespace
} // namespace korvalin
