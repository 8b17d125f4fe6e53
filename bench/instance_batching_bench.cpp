// Grouping a run of instanced draws by batch key: the executor's InstanceBatcher, which finds a
// draw's group by linear search (a run is expected to hold few keys), against the same walk over
// the same records grouping through std::unordered_map and abseil's flat_hash_map. n draws a run
// with 1, 8 and 64 distinct keys (64-bit hashes, as meshes make them), interleaved, in ns per
// draw.
//
// What is timed is the grouping: the draws name no program, so each group's draw ends at the
// pass lookup, which every variant makes once per group, and no records are copied or uploaded
// (that work is the same whichever way the groups were found). The device runs on the graphics
// layer's recording double, which none of the timed work reaches.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/murmur_hash.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/render_device_settings.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/render_entries.h"

#include "bench/bench_ratios.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 draws_per_run = 1024;
constexpr u32 constants_size = 160;
constexpr u64 run_key = sort_key::instanced | (u64(1) << sort_key::layer_shift) | 1;

// A device on the recording double and one run of instanced draws, draw i keyed i % keys.
struct Run {
    explicit Run(u32 keys) {
        device = std::make_unique<D3DRenderDevice>(nullptr);
        RenderDeviceSettings settings;
        device->initialize(&settings);
        u8 constants[constants_size] = {};
        for (u32 i = 0; i < draws_per_run; ++i) {
            u32 group = i % keys;
            std::vector<u8> record =
                test::draw_record(0x7FFFFFu, {{5, 1}, {9, 2}}, constants, constants_size, 2, 6);
            DrawCommand head;
            std::memcpy(&head, record.data(), sizeof head);
            head.batch_key = murmur_hash_64(&group, sizeof group, 0);
            std::memcpy(record.data(), &head, sizeof head);
            entries.add(run_key, render_command_draw, record.data(), u32(record.size()));
        }
    }

    D3DRenderContextExecutor& executor() { return *device->executor(); }

    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> device;
    test::RenderEntries entries;
};

void count_draws(benchmark::State& state) {
    state.counters["ns_per_draw"] =
        benchmark::Counter(double(draws_per_run) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_linear_grouping(benchmark::State& state) {
    Run run(u32(state.range(0)));
    InstanceBatcher& batcher = run.executor().batcher();
    for (auto _ : state) {
        for (const SortEntry& entry : run.entries.list)
            batcher.add(entry.key, entry.stream, entry.offset, entry.offset + entry.size);
        batcher.flush();
    }
    count_draws(state);
}

// The batcher's walk over the records, each draw's group found through a map from batch key to
// group index; then each group's first draw goes to the executor.
template <class Map> void BM_map_grouping(benchmark::State& state) {
    Run run(u32(state.range(0)));
    Map index;
    std::vector<std::vector<const DrawCommand*>> groups;
    std::vector<u64> keys;
    for (auto _ : state) {
        index.clear();
        u32 used = 0;
        for (const SortEntry& entry : run.entries.list) {
            const u8* base = entry.stream->data();
            u32 end = entry.offset + entry.size;
            for (u32 at = entry.offset; at + sizeof(CommandRecordHeader) <= end;) {
                CommandRecordHeader header;
                std::memcpy(&header, base + at, sizeof header);
                if (header.size < sizeof header || header.size > end - at)
                    break;
                const auto* record =
                    reinterpret_cast<const DrawCommand*>(base + at + header.payload_offset);
                at += (header.size + 3) & ~3u;
                auto [found, added] = index.try_emplace(record->batch_key, used);
                if (added) {
                    if (used == groups.size()) {
                        groups.emplace_back();
                        keys.push_back(0);
                    }
                    groups[used].clear();
                    keys[used] = entry.key;
                    ++used;
                }
                groups[found->second].push_back(record);
            }
        }
        for (u32 g = 0; g < used; ++g)
            run.executor().draw(*groups[g][0], keys[g]);
        benchmark::DoNotOptimize(groups.data());
    }
    count_draws(state);
}

using StdMap = std::unordered_map<u64, u32>;
using AbslMap = absl::flat_hash_map<u64, u32>;

BENCHMARK(BM_linear_grouping)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK_TEMPLATE(BM_map_grouping, StdMap)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK_TEMPLATE(BM_map_grouping, AbslMap)->Arg(1)->Arg(8)->Arg(64);

const bool ratios = bench::add_ratio_rules({
    {"BM_map_grouping<StdMap>", "BM_linear_grouping"},
    {"BM_map_grouping<AbslMap>", "BM_linear_grouping"},
});

} // namespace
} // namespace korvalin
