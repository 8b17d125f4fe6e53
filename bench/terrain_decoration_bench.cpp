// Terrain decoration's CPU work. Half floats: the foundation's conversion, which packs every
// decoration instance, against Imath's half and the F16C instructions, over 4096 values of the
// kinds placement writes (frame entries in [-1, 1], positions and heights up to a few hundred).
// Placement: the "terrain_decoration" kernel over one 64 x 64 cell of varied heights, normals and
// weights, serial on the calling thread and as a job on 1, 2, 4 and 8 workers; the counter is the
// time per instance.
#include "bench/bench_ratios.h"
#include "foundation/math/half_float.h"
#include "foundation/memory/memory_globals.h"
#include "render_objects/decoration_placement.h"
#include "tests/support/job_pool.h"

#include <Imath/half.h>
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace korvalin {
namespace {

// Two independent comparisons share this file. The half-float benchmarks convert one fixed array
// with three converters, so their times differ by the conversion alone. The placement benchmarks
// each build an identical Cell from a fixed seed, prepare a job over it in every iteration and run
// that job either directly or through a pool. Preparation is inside the timed loop on both sides,
// so it counts equally in their ratio.
constexpr u32 value_count = 4096;

const std::vector<f32>& values() {
    static const std::vector<f32> made = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), position(-300.0f, 300.0f);
        std::vector<f32> out(value_count);
        // Every fourth value is a position within 300 of zero and the other three lie in [-1, 1),
        // giving 1,024 positions and 3,072 unit values.
        for (u32 i = 0; i < value_count; ++i)
            out[i] = i % 4 == 3 ? position(random) : unit(random);
        return out;
    }();
    return made;
}

void BM_half_engine(benchmark::State& state) {
    const std::vector<f32>& in = values();
    std::vector<u16> out(value_count);
    for (auto _ : state) {
        for (u32 i = 0; i < value_count; ++i) {
            u32 bits;
            // float_to_half takes the float's bit pattern, not its value; memcpy reads those bits
            // without breaking the aliasing rules.
            std::memcpy(&bits, &in[i], 4);
            out[i] = float_to_half(bits);
        }
        benchmark::DoNotOptimize(out.data());
        // The clobber makes the compiler treat the output as read, so the stores of each iteration
        // have to be carried out.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * value_count);
}

void BM_half_imath(benchmark::State& state) {
    const std::vector<f32>& in = values();
    std::vector<u16> out(value_count);
    for (auto _ : state) {
        for (u32 i = 0; i < value_count; ++i)
            out[i] = Imath::half(in[i]).bits();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * value_count);
}

// The target attribute lets this one function use F16C whatever the build's flags are, so a caller
// must first check that the processor has it. Only whole groups of eight are converted: 4,096
// values take 512 rounds, while a count of 4,100 would leave the last four outputs untouched.
__attribute__((target("f16c"))) void convert_f16c(const f32* in, u16* out, u32 count) {
    for (u32 i = 0; i + 8 <= count; i += 8) {
        __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves);
    }
}

void BM_half_f16c(benchmark::State& state) {
    // This has to come before the first call of convert_f16c, which would stop the program with an
    // illegal instruction on a processor without it.
    if (!__builtin_cpu_supports("f16c")) {
        state.SkipWithError("no F16C on this processor");
        return;
    }
    const std::vector<f32>& in = values();
    std::vector<u16> out(value_count);
    for (auto _ : state) {
        convert_f16c(in.data(), out.data(), value_count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * value_count);
}

// One 16 x 16 cell whose four sub-layers grow two meshes each.
struct Cell {
    // Each sample has four bytes in both arrays. The generator's seed is fixed, so the serial and
    // the worker runs place from the same data.
    Cell() : heights(4 * decoration_samples), weights(4 * decoration_samples) {
        std::mt19937 random(11);
        for (u8& byte : heights)
            byte = u8(random());
        for (u8& byte : weights)
            byte = u8(random() % 200);
        candidate.extents[0] = candidate.extents[1] = 16.0f;
        candidate.extents[2] = 6.0f;
        candidate.world = Matrix4x4::identity();
        record.size[0] = record.size[1] = 16.0f;
        // The record points at this object's own candidate, so a copied or moved Cell would still
        // refer to the candidate of the first one.
        record.candidate = &candidate;
        record.key = 99;
        for (u32 v = 0; v < 4; ++v) {
            DecorationSubLayerTable& table = record.sub_layers[v];
            for (u32 u = 0; u < 4; ++u) {
                // Slots 0 and 1 grow and slots 2 and 3 are empty, with density 0 and mesh -1. Mesh
                // indices do not repeat across the tables: table 0 uses 0 and 1, table 3 uses 6
                // and 7.
                table.densities[u] = u < 2 ? 0.3f : 0.0f;
                table.mesh_indices[u] = u < 2 ? i32(2 * v + u) : -1;
                table.transforms[u] = Matrix4x4::identity();
                // Row 3 holds the translation, so slot 1 is raised by 0.1 and slot 0 stays where
                // it is.
                table.transforms[u].m[3][2] = 0.1f * f32(u);
            }
        }
    }

    std::vector<u8> heights, weights;
    DecorationCandidate candidate{};
    DecorationCellRecord record{};
    DecorationCell cell{default_allocator()};
    PodArray<DecorationBatchResult> results{default_allocator()};
};

void per_instance(benchmark::State& state) {
    // The rate flag multiplies the sample count by the iterations and divides by the time; the
    // invert flag turns that into seconds per sample. With 1,000 samples, an iteration of 1 ms
    // would show as 1 microsecond. The divisor is the fixed sample count, not the size of the
    // instance array.
    state.counters["per_instance"] = benchmark::Counter(
        f64(decoration_samples),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The argument only pairs it with the worker counts in the ratios.
void BM_placement_serial(benchmark::State& state) {
    Cell cell;
    JobDecl job;
    for (auto _ : state) {
        prepare_decoration_job(job, cell.cell, cell.record, cell.heights.data(),
                               cell.weights.data(), cell.results);
        run_decoration_batches(job);
        benchmark::DoNotOptimize(cell.cell.instances.data());
    }
    per_instance(state);
}

void BM_placement_workers(benchmark::State& state) {
    Cell cell;
    // The pool is declared after the cell, so it is destroyed first and the buffers outlive its
    // workers.
    test::JobPool pool(u32(state.range(0)));
    JobDecl job;
    for (auto _ : state) {
        prepare_decoration_job(job, cell.cell, cell.record, cell.heights.data(),
                               cell.weights.data(), cell.results);
        pool.jobs.run(job, decoration_batch_policy);
        benchmark::DoNotOptimize(cell.cell.instances.data());
    }
    per_instance(state);
}

BENCHMARK(BM_half_engine);
BENCHMARK(BM_half_imath);
BENCHMARK(BM_half_f16c);
// Wall time is measured because the calling thread's processor time would leave out work done on
// the pool's threads. The serial side uses it too, so that the ratio compares the same clock.
BENCHMARK(BM_placement_serial)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_placement_workers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

const bool ratios = bench::add_ratio_rules({{"BM_half_imath", "BM_half_engine"},
                                            {"BM_half_f16c", "BM_half_engine"},
                                            {"BM_placement_serial/", "BM_placement_workers/"}});

} // namespace
} // namespace korvalin
