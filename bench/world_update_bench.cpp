// The World's scene step over 1,000 awake units of 64 nodes with 10 % of the nodes marked dirty
// each frame: World::update_scene (scene-graph jobs, then the reflection batches writing every
// changed node's message) on 1, 2, 4 and 8 pool workers, the calling thread helping, against
// the same two passes, kernel A into a mask per unit and then the messages of the changed nodes
// into a buffer per batch, run by a oneTBB parallel_for in an arena of as many threads, and by
// one thread. The world renders nothing, so its stream is emptied every frame, as the references
// empty their buffers. Counter: units per second.
//
// Also the spawn road's cost for units with components: 256 units of 8 nodes, each node carrying
// a mesh, spawned and destroyed again every iteration. Counter: units per second.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/command_buffer.h"
#include "tests/support/doubles/world_kit.h"
#include "world/unit.h"
#include "world/world.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <memory>
#include <random>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 unit_count = 1000;
constexpr u32 nodes_per_unit = 64;
// The World's reflection batches at this count: 20 of 50 units.
constexpr u32 batch_units = 50;

// A world of awake units whose graphs hang node i under an earlier node, with the nodes that each
// frame marks dirty.
struct Scene {
    explicit Scene(u32 workers) : kit(config(), nullptr, workers) {
        std::mt19937 random(42);
        for (u32 u = 0; u < unit_count; ++u) {
            Unit* unit = resource.spawn(*kit.world);
            // Awake for good: pruning keeps it listed.
            kit.world->wake_unit(unit, 0x40000000);
            SceneGraph& graph = unit->graph();
            for (u32 i = 0; i < nodes_per_unit; ++i) {
                graph.locals[i].set_identity();
                graph.locals[i].position = {f32(i % 5), 1, 0};
                graph.links[i] =
                    i == 0 ? NodeLink{node_root, 0} : NodeLink{node_child, u16(random() % i)};
                graph.mark_dirty(i);
                if (random() % 10 == 0)
                    dirty.push_back({unit, i});
            }
            graph.update_world_transforms(nullptr);
            units.push_back(unit);
        }
    }

    static WorldConfig config() {
        WorldConfig c;
        c.disable_rendering = 1;
        return c;
    }

    void mark() {
        for (const auto& [unit, node] : dirty)
            unit->graph().mark_dirty(node);
    }

    test::WorldKit kit;
    test::MemoryUnitResource resource{std::vector<Matrix4x4>(nodes_per_unit, Matrix4x4::identity()),
                                      {}};
    std::vector<Unit*> units;
    std::vector<std::pair<Unit*, u32>> dirty;
};

// One buffer per batch and a mask per unit, emptied every frame.
struct Passes {
    Passes() : masks(unit_count) {
        for (u32 b = 0; b < unit_count / batch_units; ++b)
            buffers.push_back(std::make_unique<CommandBuffer>(default_allocator(), 1024));
    }

    void kernels(Scene& scene, u32 first, u32 end) {
        for (u32 i = first; i < end; ++i) {
            masks[i] = {};
            scene.units[i]->graph().update_world_transforms(masks[i].bytes);
        }
    }
    void messages(Scene& scene, u32 first, u32 end) {
        CommandBuffer& buffer = *buffers[first / batch_units];
        for (u32 i = first; i < end; ++i) {
            if (masks[i].bytes[changed_mask_bytes - 1])
                scene.units[i]->graph().write_update(buffer, masks[i].bytes);
        }
    }
    void clear() {
        for (auto& buffer : buffers)
            buffer->clear();
    }

    std::vector<NodeMask> masks;
    std::vector<std::unique_ptr<CommandBuffer>> buffers;
};

void count_units(benchmark::State& state) {
    state.counters["units"] =
        benchmark::Counter(double(state.iterations()) * unit_count, benchmark::Counter::kIsRate);
}

void BM_world_update_scene(benchmark::State& state) {
    Scene scene(u32(state.range(0)));
    for (auto _ : state) {
        scene.mark();
        scene.kit.world->update_scene(1.0f / 60, 1.0f / 60);
    }
    count_units(state);
}

void BM_tbb_update_scene(benchmark::State& state) {
    Scene scene(1);
    Passes passes;
    tbb::task_arena arena(int(state.range(0)) + 1);
    // One task per batch of the World's size, each with its own buffer.
    const u32 batches = unit_count / batch_units;
    for (auto _ : state) {
        scene.mark();
        passes.clear();
        arena.execute([&] {
            tbb::parallel_for(u32(0), batches, [&](u32 b) {
                passes.kernels(scene, b * batch_units, (b + 1) * batch_units);
            });
            tbb::parallel_for(u32(0), batches, [&](u32 b) {
                passes.messages(scene, b * batch_units, (b + 1) * batch_units);
            });
        });
    }
    count_units(state);
}

// The argument only pairs it with the others in the ratios.
void BM_serial_update_scene(benchmark::State& state) {
    Scene scene(1);
    Passes passes;
    for (auto _ : state) {
        scene.mark();
        passes.clear();
        passes.kernels(scene, 0, unit_count);
        for (u32 first = 0; first < unit_count; first += batch_units)
            passes.messages(scene, first, first + batch_units);
    }
    count_units(state);
}

// Spawns and destroys units of meshes_per_unit meshes; the world renders nothing, so the meshes
// get no twins and the time is the unit's own building and teardown.
void BM_spawn_destroy(benchmark::State& state) {
    constexpr u32 spawned = 256;
    constexpr u32 meshes_per_unit = 8;
    test::WorldKit kit(Scene::config());
    MeshData geometry(default_allocator());
    test::MemoryUnitResource resource(
        std::vector<Matrix4x4>(meshes_per_unit, Matrix4x4::identity()), {});
    for (u32 node = 0; node < meshes_per_unit; ++node) {
        auto* mesh_template =
            make_object<MeshTemplate>(resource.geometry.proxy, resource.geometry.proxy);
        mesh_template->geometry = &geometry;
        mesh_template->node = node;
        resource.geometry.mesh_templates.push_back(mesh_template);
    }
    std::vector<Unit*> units(spawned);
    for (auto _ : state) {
        for (Unit*& unit : units)
            unit = resource.spawn(*kit.world);
        for (Unit* unit : units)
            kit.world->destroy_unit(unit);
    }
    state.counters["units"] =
        benchmark::Counter(double(state.iterations()) * spawned, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_spawn_destroy);
BENCHMARK(BM_world_update_scene)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_tbb_update_scene)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_serial_update_scene)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

const bool ratios = bench::add_ratio_rules({
    {"BM_tbb_update_scene", "BM_world_update_scene"},
    {"BM_serial_update_scene", "BM_world_update_scene"},
});

} // namespace
} // namespace korvalin
