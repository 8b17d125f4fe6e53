// Scene-graph updates over 1,000 graphs of 64 nodes, the shape of a busy world's units.
//
// Kernels: kernel A (update_world_transforms) and SceneGraph::update (previous worlds saved, then
// kernel B) at 0, 10 and 100 % of the nodes marked dirty each frame, against the plain layout a
// user would write: a structure of arrays of glm matrices with a parent index and a dirty flag
// per node, recomputing world = parent world x local for dirty nodes and their descendants.
// Counter: nodes per second (its inverse is the time per node).
//
// Jobs: SceneGraphJobs::run over the same units with 10 % dirty on 1, 2, 4 and 8 pool workers
// (the calling thread helps too), against the same kernels run by a oneTBB parallel_for in an
// arena of as many threads, and by one thread.
#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/job_pool.h"
#include "world/scene_graph_jobs.h"
#include "world/unit.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 graph_count = 1000;
constexpr u32 nodes_per_graph = 64;

// The same random hierarchy for every variant: node 0 a root, each later node a child of an
// earlier one; unit-length turns, positions within 5, uniform scales.
struct Shape {
    std::vector<u16> parents;
    std::vector<NodeTransform> locals;
    std::vector<std::vector<u32>> dirty; // per graph, the nodes marked each frame

    explicit Shape(u32 percent) {
        std::mt19937 random(42);
        std::uniform_real_distribution<f32> unit(-1, 1);
        for (u32 i = 0; i < nodes_per_graph; ++i) {
            parents.push_back(i == 0 ? 0 : u16(random() % i));
            Quaternion q = math::normalize_or_identity(
                {unit(random), unit(random), unit(random), unit(random)});
            Matrix3x3 turn = Matrix3x3::from_quaternion(q);
            NodeTransform t;
            std::memcpy(t.rotation, turn.m, sizeof t.rotation);
            t.position = {5 * unit(random), 5 * unit(random), 5 * unit(random)};
            f32 s = 1.25f + 0.5f * unit(random);
            t.scale = {s, s, s};
            locals.push_back(t);
        }
        dirty.resize(graph_count);
        for (auto& nodes : dirty) {
            for (u32 i = 0; i < nodes_per_graph; ++i) {
                if (random() % 100 < percent)
                    nodes.push_back(i);
            }
        }
    }
};

// Units of a test world whose graphs have the shape, all worlds computed once.
struct Units {
    test::WorldKit kit;
    test::MemoryUnitResource resource{
        std::vector<Matrix4x4>(nodes_per_graph, Matrix4x4::identity()), {}};
    Array<Unit*> list{default_allocator()};

    Units(const Shape& shape, bool keep_previous) {
        for (u32 g = 0; g < graph_count; ++g) {
            list.push_back(resource.spawn(*kit.world));
            SceneGraph& graph = list.back()->graph();
            for (u32 i = 0; i < nodes_per_graph; ++i) {
                graph.locals[i] = shape.locals[i];
                graph.links[i] =
                    i == 0 ? NodeLink{node_root, 0} : NodeLink{node_child, shape.parents[i]};
                graph.mark_dirty(i);
            }
            graph.update_world_transforms(nullptr);
            graph.keep_previous_worlds(keep_previous);
        }
    }

    void mark(const Shape& shape) {
        for (u32 g = 0; g < graph_count; ++g) {
            for (u32 node : shape.dirty[g])
                list[g]->graph().mark_dirty(node);
        }
    }
};

// The plain layout: glm matrices in arrays, a parent index and a dirty flag per node.
struct GlmGraphs {
    std::vector<glm::mat4> locals;
    std::vector<glm::mat4> worlds;
    std::vector<glm::mat4> previous;
    std::vector<u16> parents;
    std::vector<u8> dirty;

    explicit GlmGraphs(const Shape& shape)
        : locals(graph_count * nodes_per_graph), worlds(graph_count * nodes_per_graph),
          previous(graph_count * nodes_per_graph), parents(shape.parents),
          dirty(graph_count * nodes_per_graph, 1) {
        for (u32 g = 0; g < graph_count; ++g) {
            for (u32 i = 0; i < nodes_per_graph; ++i) {
                const NodeTransform& t = shape.locals[i];
                glm::mat4 m(1.0f);
                // glm is column-major with column vectors: column r holds our row r.
                const f32 s[3] = {t.scale.x, t.scale.y, t.scale.z};
                for (int r = 0; r < 3; ++r)
                    m[r] = glm::vec4(t.rotation[r][0] * s[r], t.rotation[r][1] * s[r],
                                     t.rotation[r][2] * s[r], 0);
                m[3] = glm::vec4(t.position.x, t.position.y, t.position.z, 1);
                locals[g * nodes_per_graph + i] = m;
            }
            update(g, nullptr);
        }
    }

    void mark(const Shape& shape) {
        for (u32 g = 0; g < graph_count; ++g) {
            for (u32 node : shape.dirty[g])
                dirty[g * nodes_per_graph + node] = 1;
        }
    }

    // One graph: the node's flag, or its parent's, makes it recompute (parents come first).
    void update(u32 g, glm::mat4* saved) {
        u32 base = g * nodes_per_graph;
        if (saved)
            std::memcpy(saved + base, &worlds[base], nodes_per_graph * sizeof(glm::mat4));
        for (u32 i = 0; i < nodes_per_graph; ++i) {
            u32 n = base + i;
            if (i == 0) {
                if (dirty[n])
                    worlds[n] = locals[n];
                continue;
            }
            u32 p = base + parents[i];
            if (dirty[n] || dirty[p]) {
                dirty[n] = 1;
                worlds[n] = worlds[p] * locals[n];
            }
        }
        std::memset(&dirty[base], 0, nodes_per_graph);
    }
};

void count_nodes(benchmark::State& state) {
    state.counters["nodes"] = benchmark::Counter(
        double(state.iterations()) * graph_count * nodes_per_graph, benchmark::Counter::kIsRate);
}

// Frames of the engine's graphs: kernel A alone, or SceneGraph::update with previous worlds kept.
void engine_frames(benchmark::State& state, bool update) {
    Shape shape(u32(state.range(0)));
    Units units(shape, update);
    for (auto _ : state) {
        units.mark(shape);
        for (Unit* unit : units.list) {
            NodeMask changed = {};
            if (update)
                unit->graph().update(changed.bytes);
            else
                unit->graph().update_world_transforms(changed.bytes);
            benchmark::DoNotOptimize(changed);
        }
    }
    count_nodes(state);
}

// The same frames in the plain layout, saving the previous worlds first for the update.
void glm_frames(benchmark::State& state, bool update) {
    Shape shape(u32(state.range(0)));
    GlmGraphs graphs(shape);
    for (auto _ : state) {
        graphs.mark(shape);
        for (u32 g = 0; g < graph_count; ++g)
            graphs.update(g, update ? graphs.previous.data() : nullptr);
        benchmark::DoNotOptimize(graphs.worlds.data());
    }
    count_nodes(state);
}

void BM_kernel_a(benchmark::State& state) {
    engine_frames(state, false);
}

void BM_scene_graph_update(benchmark::State& state) {
    engine_frames(state, true);
}

void BM_glm_soa_kernel(benchmark::State& state) {
    glm_frames(state, false);
}

void BM_glm_soa_update(benchmark::State& state) {
    glm_frames(state, true);
}

void BM_scene_graph_jobs(benchmark::State& state) {
    test::JobPool pool(u32(state.range(0)));
    SceneGraphJobs jobs(pool.jobs);
    Shape shape(10);
    Units units(shape, false);
    Array<NodeMask> masks(default_allocator());
    for (auto _ : state) {
        units.mark(shape);
        jobs.run(units.list, masks);
    }
    count_nodes(state);
}

void run_kernel(Unit* unit, NodeMask& mask) {
    mask = {};
    unit->graph().update_world_transforms(mask.bytes);
}

void BM_tbb_parallel_for(benchmark::State& state) {
    Shape shape(10);
    Units units(shape, false);
    std::vector<NodeMask> masks(graph_count);
    tbb::task_arena arena(int(state.range(0)) + 1);
    for (auto _ : state) {
        units.mark(shape);
        arena.execute([&] {
            tbb::parallel_for(u32(0), graph_count,
                              [&](u32 i) { run_kernel(units.list[i], masks[i]); });
        });
    }
    count_nodes(state);
}

// The argument only pairs it with the others in the ratios.
void BM_serial_kernels(benchmark::State& state) {
    Shape shape(10);
    Units units(shape, false);
    std::vector<NodeMask> masks(graph_count);
    for (auto _ : state) {
        units.mark(shape);
        for (u32 i = 0; i < graph_count; ++i)
            run_kernel(units.list[i], masks[i]);
    }
    count_nodes(state);
}

BENCHMARK(BM_kernel_a)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_glm_soa_kernel)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_scene_graph_update)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_glm_soa_update)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_scene_graph_jobs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_tbb_parallel_for)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_serial_kernels)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

const bool ratios = bench::add_ratio_rules({
    {"BM_glm_soa_kernel/", "BM_kernel_a/"},
    {"BM_glm_soa_update/", "BM_scene_graph_update/"},
    {"BM_tbb_parallel_for/", "BM_scene_graph_jobs/"},
    {"BM_serial_kernels/", "BM_scene_graph_jobs/"},
});

} // namespace
} // namespace korvalin
