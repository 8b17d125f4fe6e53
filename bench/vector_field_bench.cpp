// A wind-like vector-field program of ten instructions (a gust that travels with position and
// time, scaled by height and cut below the ground) over 10^5 points, in points per millisecond:
// - the interpreter on its own (evaluate_vector_field_program, batches of 128),
// - a whole field evaluation (evaluate_vector_fields: the entry's culling, assembly, "time"
//   variable and the copy of the points), against
// - a hand-written four-lane SSE2 loop doing the same arithmetic per point, one pass, with the
//   same lane-by-lane sine.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/lanes.h"
#include "particles/variable_blob.h"
#include "particles/vector_field.h"
#include "particles/vector_field_program.h"
#include "particles/vector_field_world.h"
#include "tools/data_writer/vector_field_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 point_count = 100000;
constexpr f32 time_now = 3.5f;

const char* const wind = R"(
variable time 0
mul r2 r0 0.05,0.07,0,0
add r2 r2 time
sin r2 r2
mul r3 r2 3,2,0,0
add r1 r3 8,1,0,0
dot r4 r0 0,0,1,0
mul r4 r4 0.02
add r4 r4 1
mul r1 r1 r4
select_positive r1 r4 r1
)";

struct alignas(16) Vec4 {
    f32 v[4];
};

struct Points {
    Points() : points(point_count), results(point_count) {
        for (u32 i = 0; i < point_count; ++i)
            points[i] = {{f32(i % 317), f32(i % 211), f32(i % 53) - 5.0f, 0.0f}};
    }
    std::vector<Vec4> points, results;
};

void report(benchmark::State& state) {
    state.counters["points/ms"] =
        benchmark::Counter(point_count / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The program's arithmetic fused into one pass per point.
void hand_wind(const std::vector<Vec4>& points, std::vector<Vec4>& results) {
    const Lanes phase = make_lanes(0.05f, 0.07f, 0, 0), time = splat_lanes(time_now);
    const Lanes gust = make_lanes(3, 2, 0, 0), base = make_lanes(8, 1, 0, 0);
    const Lanes up = make_lanes(0, 0, 1, 0), slope = splat_lanes(0.02f), one = splat_lanes(1);
    for (u32 i = 0; i < point_count; ++i) {
        Lanes x = load_lanes(points[i].v);
        Lanes g = sin_lanes(x * phase + time) * gust + base;
        Lanes h = dot_lanes(x, up) * slope + one;
        store_lanes(results[i].v, select_positive_lanes(h, g * h));
    }
}

// Both sides must compute the same wind for the times to compare.
void check_against_hand(benchmark::State& state, const Points& p) {
    std::vector<Vec4> expected(point_count);
    hand_wind(p.points, expected);
    if (std::memcmp(expected.data(), p.results.data(), sizeof(Vec4) * point_count) != 0)
        state.SkipWithError("the engine's wind differs from the hand-written loop's");
}

void BM_wind_hand_simd(benchmark::State& state) {
    Points p;
    for (auto _ : state) {
        hand_wind(p.points, p.results);
        benchmark::DoNotOptimize(p.results.data());
    }
    report(state);
}

void BM_wind_interpreter(benchmark::State& state) {
    Points p;
    std::string text = std::string(wind);
    std::string bytes = data_writer::write_vector_field(text);
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    auto* blob = reinterpret_cast<VariableBlob*>(words.data());
    const f32 time[4] = {time_now, time_now, time_now, time_now};
    VariableBlob::set_vector4(blob, IdHash32("time").id, time);
    std::unique_ptr<Vec4[]> scratch(new Vec4[vector_field_scratch_bytes / 16]);
    f32* bases[] = {p.points[0].v, p.results[0].v};
    const u32 strides[] = {16, 16};
    for (auto _ : state) {
        evaluate_vector_field_program(blob->program(), blob->register_count, point_count,
                                      {2, bases, strides},
                                      {vector_field_scratch_bytes, scratch.get()});
        benchmark::DoNotOptimize(p.results.data());
    }
    report(state);
    check_against_hand(state, p);
}

void BM_field_evaluation(benchmark::State& state) {
    Points p;
    VectorFieldWorld* world = make_vector_field_world(default_allocator());
    VectorField* field = world->create(IdHash32("wind").id);
    std::string bytes = data_writer::write_vector_field(wind);
    field->add({bytes.data(), u32(bytes.size()), {-1000, -1000, -1000}, {1000, 1000, 1000}, 1e37f});
    world->update(time_now);
    const Vec4 min{{0, 0, -5, 0}}, max{{317, 211, 48, 0}};
    for (auto _ : state) {
        evaluate_vector_fields(field, min.v, max.v, point_count, p.points[0].v, p.results[0].v);
        benchmark::DoNotOptimize(p.results.data());
    }
    report(state);
    check_against_hand(state, p);
    delete_object(default_allocator(), world);
}

// The hand-written loop runs twice, once as the reference of each engine variant: a reference
// name gives one ratio.
BENCHMARK(BM_wind_hand_simd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wind_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wind_hand_simd)->Name("BM_field_hand_simd")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_field_evaluation)->Unit(benchmark::kMillisecond);

const bool ratios = bench::add_ratio_rules({
    {"BM_wind_hand_simd", "BM_wind_interpreter"},
    {"BM_field_hand_simd", "BM_field_evaluation"},
});

} // namespace
} // namespace korvalin
