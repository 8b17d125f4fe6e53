// Applying one frame of scene-graph transform messages, the dominant kind of a frame's stream, to
// a render world: through apply_stream, whose "update_state_job" runs the update buffers on the
// job system, against the same buffers applied by a oneTBB parallel_for and by one thread.
//
// The world holds 512 scene graphs of 16 nodes, each placing 4 meshes of the scene set; every
// frame moves every node, written as one message per graph into 64 update buffers, as the
// world's reflection batches write them. Each message refreshes its graph's copy and the culling
// entries it moves. The argument is the number of pool workers (the calling thread helps too);
// TBB runs in an arena of as many threads. Counter: messages per second.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/world/render_world.h"
#include "tests/support/job_pool.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 graph_count = 512;
constexpr u32 nodes_per_graph = 16;
constexpr u32 meshes_per_graph = 4;
constexpr u32 buffer_count = 64;

struct TransformRecord {
    Matrix4x4 world;
    u16 node;
    u16 unused;
};
static_assert(sizeof(TransformRecord) == 68);

// A world, its writer, its objects and one frame's stream, written once.
class Frame {
public:
    explicit Frame(JobDispatcher* jobs)
        : world_(default_allocator(), nullptr, jobs, nullptr, 1),
          writer_(default_allocator(), 1, true) {
        types_.register_types();
        writer_.attach(nullptr, nullptr, true);
        writer_.set_stream(world_.take_stream());
        world_.set_writer(&writer_);
        std::vector<Matrix4x4> worlds(nodes_per_graph, Matrix4x4::identity());
        f32 min[3] = {-1, -1, -1}, max[3] = {1, 1, 1};
        std::vector<ReflectionLink> graphs(graph_count);
        for (ReflectionLink& graph : graphs) {
            RenderWorld::create_scene_graph(writer_, graph, nodes_per_graph, worlds.data());
            for (u32 m = 0; m < meshes_per_graph; ++m) {
                ReflectionLink mesh;
                RenderWorld::register_object(writer_, mesh, [&](Allocator& allocator) {
                    return make_object<RenderMeshObject>(allocator, allocator, culling_scene,
                                                         graph.handle, m * 4, min, max);
                });
            }
        }
        apply_and_exchange();

        stream_ = writer_.stream();
        // Update buffer 0 and the ones reserved after it.
        stream_->reserve_update_buffers(buffer_count - 1);
        std::vector<u8> data(8 + sizeof(TransformRecord) * nodes_per_graph);
        u32 head[2] = {nodes_per_graph, 16};
        std::memcpy(data.data(), head, 8);
        for (u32 g = 0; g < graph_count; ++g) {
            for (u32 n = 0; n < nodes_per_graph; ++n) {
                TransformRecord record{Matrix4x4::identity(), u16(n), 0};
                record.world.m[3][0] = f32(g + n);
                std::memcpy(&data[8 + sizeof(record) * n], &record, sizeof(record));
            }
            write_reflection_message(stream_->update_buffer(g % buffer_count), 0,
                                     render_type_scene_graph, graphs[g].handle, data.data(),
                                     u32(data.size()), reflection_transform_alignment);
        }
        resource_contexts_.resize(buffer_count + 1);
        render_contexts_.resize(buffer_count + 1);
    }

    RenderWorld& world() { return world_; }
    StateReflectionStream& stream() { return *stream_; }
    void apply() {
        world_.apply_stream(stream_, resource_contexts_.data(), render_contexts_.data());
    }
    void apply_buffer(u32 i) { world_.apply_messages(stream_->update_buffer(i), nullptr, nullptr); }

private:
    void apply_and_exchange() {
        StateReflectionStream* stream = writer_.stream();
        writer_.set_stream(world_.take_stream());
        std::vector<RenderResourceContext*> resource_contexts(2);
        std::vector<RenderContext*> render_contexts(2);
        world_.apply_stream(stream, resource_contexts.data(), render_contexts.data());
        world_.give_back_stream(stream);
    }

    RenderObjectManager types_{default_allocator()};
    RenderWorld world_;
    StateReflectionWriter writer_;
    StateReflectionStream* stream_ = nullptr;
    std::vector<RenderResourceContext*> resource_contexts_;
    std::vector<RenderContext*> render_contexts_;
};

void count_messages(benchmark::State& state) {
    state.counters["messages"] =
        benchmark::Counter(double(state.iterations()) * graph_count, benchmark::Counter::kIsRate);
}

void BM_update_state_job(benchmark::State& state) {
    test::JobPool pool(u32(state.range(0)));
    Frame frame(&pool.jobs);
    for (auto _ : state)
        frame.apply();
    count_messages(state);
}

void BM_tbb_parallel_for(benchmark::State& state) {
    Frame frame(nullptr);
    tbb::task_arena arena(int(state.range(0)) + 1);
    for (auto _ : state) {
        arena.execute([&] {
            tbb::parallel_for(u32(0), buffer_count, [&](u32 i) { frame.apply_buffer(i); });
        });
    }
    count_messages(state);
}

// The argument only pairs it with the others in the ratios.
void BM_serial_apply(benchmark::State& state) {
    Frame frame(nullptr);
    for (auto _ : state)
        frame.apply();
    count_messages(state);
}

BENCHMARK(BM_update_state_job)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_tbb_parallel_for)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_serial_apply)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

const bool ratios = bench::add_ratio_rules({
    {"BM_tbb_parallel_for/", "BM_update_state_job/"},
    {"BM_serial_apply/", "BM_update_state_job/"},
});

} // namespace
} // namespace korvalin
