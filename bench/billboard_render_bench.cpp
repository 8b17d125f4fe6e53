// Billboards over 10^4 particles on one thread:
// - BM_billboard_render: a billboard's frame as the render job runs it: its RENDER program (a
//   position, a colour from life and a size) writes the instance vertices into the render
//   context's per-frame memory, then sorts them back to front; in vertices per millisecond.
// - the back-to-front key sort alone, the engine's (sort_billboard_keys) against std::sort of
//   the same keys and indices by key, farthest first. The ratio is std::sort's time over the
//   engine's.
#include "foundation/memory/memory_globals.h"
#include "particles/billboard_visualizer.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_material_map.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_camera.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tools/data_writer/particle_effect_writer.h"

#include "bench/bench_ratios.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool rules = bench::add_ratio_rules({{"BM_std_sort", "BM_billboard_sort"}});

// Must agree with the capacity in effect_text, since Frame fills this many slots of the storage.
constexpr u32 particles = 10000;

// The order and sizes of the channels matter to Frame, which reaches them by byte offset: pos at
// 0, age at 16, life at 20 and size at 24. Changing a channel here means changing those offsets
// too. The material name must likewise match the key inserted in the material map.
const char* const effect_text = R"(
effect duration=2
component capacity=10000 position=pos
channel pos 16
channel age 4
channel life 4
channel size 4
billboard material=spark depth_sort
element POSITION 2
element TEXCOORD 1
element COLOR 4
render write_vector pos POSITION
render size_over_life size age life TEXCOORD 0:0.1,1:0.4 0 0
render packed_color age life 0:1,1:0 0:255:200:100,1:255:40:0 COLOR 0 none
)";

// Keys spread over depths as a cloud of sparks in front of the camera gives them.
std::vector<f32> cloud_keys() {
    // The fixed seed gives both sorts and the rendered cloud the same keys, so their times can be
    // compared.
    std::mt19937 random(11);
    std::uniform_real_distribution<f32> depth(1.0f, 60.0f);
    std::vector<f32> keys(particles);
    for (f32& key : keys)
        key = depth(random);
    return keys;
}

// An effect instance with one depth-sorted billboard of 10^4 particles, drawn with a material
// whose program draws in layer configuration 1.
struct Frame {
    // Builds by hand what a running world would provide: the validated effect, a material with its
    // program, the instance, and a storage already full of particles, so that nothing has to be
    // spawned or simulated before rendering.
    Frame()
        : bytes(data_writer::write_particle_effect(effect_text)), effect(bytes.size() / 16 + 1),
          exchange(make_particle_world_exchange()), resources(device.new_resource_context()),
          context(default_allocator()), config(default_allocator()),
          material(default_allocator()), map(default_allocator()) {
        std::memcpy(effect.data(), bytes.data(), bytes.size());
        fault = validate_particle_effect(effect.data(), bytes.size());
        program.passes.resize(1);
        // Index 1 here is the one config.index selects below; the other layer configurations of
        // the pass stay as they were made.
        program.passes[0].layer_configs[1] = {0, layer_sort_back_front, u64(2) << 55};
        program.instance_data_size = 64;
        instance_program.program = &program;
        constants.data = data;
        material.cache.entries.resize(2);
        material.cache.entries[1] = {&instance_program, &constants};
        map.materials.insert(IdHash32("spark").id, &material);
        ParticleRenderSetup setup{resources, &map, nullptr};
        instance = ParticleEffectInstance::create(default_allocator(), effect.data(),
                                                  Matrix4x4::identity(), 1, *exchange, nullptr, 1,
                                                  &setup);
        ParticleStorage& storage = *instance->storages[0];
        ParticleStorageView view;
        ParticleStorageView::init(view, storage, particles);
        std::vector<f32> keys = cloud_keys();
        // Channels are separate arrays, each holding one value per particle; pos has a stride of
        // four floats.
        auto* pos = reinterpret_cast<f32*>(view.channel(0));
        auto* age = reinterpret_cast<f32*>(view.channel(16));
        auto* life = reinterpret_cast<f32*>(view.channel(20));
        auto* size = reinterpret_cast<f32*>(view.channel(24));
        // The random key goes into y, so the depths come in no order, while x and z repeat in
        // short cycles. Particle 123 gets x = 26 * 0.1 = 2.6, z = 34 * 0.1 = 3.4 and age 0.3 of a
        // life of 1.
        for (u32 i = 0; i < particles; ++i) {
            pos[4 * i] = f32(i % 97) * 0.1f;
            pos[4 * i + 1] = keys[i];
            pos[4 * i + 2] = f32(i % 89) * 0.1f;
            age[i] = f32(i % 10) * 0.1f;
            life[i] = 1.0f;
            size[i] = 1.0f;
        }
        // No simulation step runs here to set the counts, so they are set directly; the benchmark
        // later checks that this many instances were drawn.
        storage.render_count = storage.live_count = particles;
        config.index = 1;
        context.set_layer_config(&config, nullptr);
        context.set_pass_slot(1);
    }
    // The instance releases its resources into the resource context while both exist, and the
    // device dispatches that context before taking it back. The exchange goes last, since the
    // instance was created with it.
    ~Frame() {
        instance->release_resources(*resources);
        ParticleEffectInstance::destroy(instance);
        device.dispatch_resource_contexts(1, &resources);
        device.release_resource_context(resources);
        destroy_particle_world_exchange(exchange);
    }

    // Members are initialised in the order of declaration, so bytes must stay ahead of effect,
    // which is sized from it, and device ahead of resources, which it makes.
    std::string bytes;
    // Gives the effect 16-byte alignment, which a std::string's buffer doesn't promise. Dividing
    // by 16 and adding one rounds up: 100 bytes take 7 chunks, or 112 bytes.
    struct alignas(16) Chunk {
        u8 bytes[16];
    };
    std::vector<Chunk> effect;
    // Null when the effect passed validation; BM_billboard_render reports it otherwise.
    const char* fault;
    ParticleWorldExchange* exchange;
    test::RecordingRenderDevice device;
    RenderResourceContext* resources;
    RenderContext context;
    LayerConfig config;
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance_program{default_allocator()};
    alignas(16) u8 data[64] = {};
    ShaderConstantBlock constants;
    RenderMaterial material;
    ParticleMaterialMap map;
    ParticleEffectInstance* instance = nullptr;
};

void BM_billboard_render(benchmark::State& state) {
    Frame frame;
    BillboardVisualizer& billboard = *frame.instance->billboards[0];
    const Matrix4x4 camera = Matrix4x4::identity();
    for (auto _ : state) {
        // Each iteration is a fresh frame, so the commands and vertices of earlier ones don't pile
        // up. The pass slot is set again after the reset, as in the constructor.
        frame.context.reset();
        frame.context.set_pass_slot(1);
        billboard.render(frame.context, 0.5f, camera, 0);
        benchmark::DoNotOptimize(frame.context.commands().data());
    }
    if (frame.fault)
        state.SkipWithError(frame.fault);
    else if (billboard.instance_count() != particles)
        state.SkipWithError("not every particle was drawn");
    // kIsRate divides by the elapsed seconds, and the division by 1000 turns that into a rate per
    // millisecond. 100 iterations in 0.05 s give 10000 * 100 / 1000 = 1000, over 0.05 = 20000
    // vertices per millisecond.
    state.counters["vertices/ms"] = benchmark::Counter(
        f64(particles) * f64(state.iterations()) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_billboard_render)->Unit(benchmark::kMicrosecond);

void BM_billboard_sort(benchmark::State& state) {
    const std::vector<f32> keys = cloud_keys();
    std::vector<u32> order(particles), scratch(2 * particles);
    for (auto _ : state) {
        // The keys are const and only indices are written, so each iteration sorts the same
        // unordered input.
        sort_billboard_keys(keys.data(), particles, order.data(), scratch.data());
        benchmark::DoNotOptimize(order.data());
    }
    // Checked once, outside the timed loop: following the indices, keys must never increase, which
    // is farthest first.
    if (!std::is_sorted(order.begin(), order.end(),
                        [&](u32 a, u32 b) { return keys[a] > keys[b]; }))
        state.SkipWithError("not sorted");
}
BENCHMARK(BM_billboard_sort)->Unit(benchmark::kMicrosecond);

void BM_std_sort(benchmark::State& state) {
    const std::vector<f32> keys = cloud_keys();
    std::vector<u32> order(particles);
    for (auto _ : state) {
        // Refilled on each pass, because std::sort would otherwise start from the order the
        // previous iteration left sorted. The fill is part of the measured time.
        for (u32 i = 0; i < particles; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return keys[a] > keys[b]; });
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(BM_std_sort)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin
