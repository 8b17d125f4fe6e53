// Feeds arbitrary bytes to the "particles" validator. What it accepts must be readable in place
// everywhere the runtime reads it: the variables, every component record, each channel array's
// place inside the layout, the programs' words, and each visualizer record with its elements and
// render program, all read here to the last byte in a block of exactly the input's size. Each
// small enough component's SPAWN program is then run over a few particles of a storage of exactly
// its size (working area included), linked to two nodes, its UPDATE program three times over
// them, as the particle job runs them, and each visualizer's RENDER program once over what is left,
// into vertex memory and a scratch buffer of exactly the sizes the record gives.
#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"

#include <cstring>
#include <memory>

using namespace korvalin;

namespace {

volatile u32 sink;

void touch(const void* from, u64 bytes) {
    const auto* at = static_cast<const u8*>(from);
    for (u64 i = 0; i < bytes; ++i)
        sink = sink + at[i];
}

void check_visualizer(u32 kind, const void* record) {
    check(kind <= particle_visualizer_mesh);
    const ParticleRenderProgram& program = particle_render_program(kind, record);
    touch(record, program.record_size);
    check(program.offset + u64(program.steps) * 4 <= program.record_size);
    u32 count = kind == particle_visualizer_billboard
                    ? static_cast<const ParticleBillboardRecord*>(record)->element_count
                : kind == particle_visualizer_light
                    ? static_cast<const ParticleLightRecord*>(record)->element_count
                    : static_cast<const ParticleMeshRecord*>(record)->element_count;
    check(count <= max_particle_elements);
}

void check_component(const ParticleComponent* component, const u8* end) {
    const auto* start = reinterpret_cast<const u8*>(component);
    check(component->size >= sizeof(ParticleComponent) && start + component->size <= end);
    touch(component, component->size);
    check(component->channel_count <= max_particle_channels);
    u32 sum = 0;
    for (u32 i = 0; i < component->channel_count; ++i)
        sum += component->element_sizes[i];
    check(sum == component->bytes_per_particle);
    check(u64(component->capacity) * component->bytes_per_particle <=
          u64(max_particle_capacity) * 16 * max_particle_channels);
    check(component->spawn_offset + u64(component->spawn_steps) * 4 <= component->size);
    check(component->update_offset + u64(component->update_steps) * 4 <= component->size);
    for_each_particle_visualizer(component, [&](u32 kind, const void* record) {
        check(static_cast<const u8*>(record) + particle_render_program(kind, record).record_size <=
              start + component->size);
        check_visualizer(kind, record);
    });
}

void run_render_program(const ParticleComponent* component, const ParticleRenderProgram& program,
                        const u8* record, ParticleStorageView view) {
    u64 scratch_size = u64(component->capacity) * program.scratch_bytes;
    if (program.output_size > 1 << 12 || scratch_size > 1 << 16)
        return;
    std::unique_ptr<u8[]> vertices(new u8[u64(view.count) * program.output_size]());
    std::unique_ptr<u8[]> scratch(new u8[scratch_size]());
    const Matrix4x4 camera = Matrix4x4::identity();
    u32 count = view.count;
    const u32* cursor = reinterpret_cast<const u32*>(record + program.offset);
    for (u32 step = 0; step < program.steps; ++step)
        run_particle_render_program(&cursor, &view, vertices.get(), program.output_size, 0.5f,
                                    &camera, scratch.get(), program.scratch_bytes);
    check(reinterpret_cast<const u8*>(cursor) <= record + program.record_size);
    check(view.count <= count);
}

// Spawns up to four particles into a fresh storage of the component, then updates them.
void run_programs(const void* effect, const ParticleComponent* component) {
    u64 data = u64(component->capacity) * component->bytes_per_particle;
    if (component->capacity == 0 || data > 1 << 16 || component->working_bytes > 1 << 16)
        return;
    struct alignas(16) Block {
        u8 bytes[16];
    };
    u64 size = particle_working_offset(*component) + component->working_bytes;
    std::unique_ptr<Block[]> block(new Block[(size + 15) / 16]());
    auto* storage = reinterpret_cast<ParticleStorage*>(block.get());
    storage->component = component;
    storage->data_offset = 64;
    storage->working_offset = u32(particle_working_offset(*component));
    const f32* variables = particle_variable_defaults(effect);
    u32 n = component->capacity < 4 ? component->capacity : 4;
    ParticleStorageView view;
    ParticleStorageView::init(view, *storage, n);
    const Matrix4x4 emitter = Matrix4x4::identity();
    const Matrix4x4 nodes[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
    const f32 velocity[3] = {1, 2, 3};
    u32 seed = 7;
    const u32* cursor = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(component) +
                                                     component->spawn_offset);
    for (u32 step = 0; step < component->spawn_steps; ++step)
        run_particle_spawn_program(&cursor, &view, n, &emitter, velocity, &seed, nodes, 2,
                                   variables);
    check(reinterpret_cast<const u8*>(cursor) <=
          reinterpret_cast<const u8*>(component) + component->size);

    PodArray<f32> values(default_allocator());
    for (u32 i = 0; i < 3 * particle_effect_header(effect).variable_count; ++i)
        values.push_back(variables[i]);
    ParticleCommandBuffer commands(default_allocator());
    u8* working = reinterpret_cast<u8*>(block.get()) + storage->working_offset;
    for (int run = 0; run < 3; ++run) {
        cursor = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(component) +
                                              component->update_offset);
        u8* state = working;
        for (u32 step = 0; step < component->update_steps; ++step)
            run_particle_update_program(0, &cursor, &state, &view, 0.25f, 0.5f, 1.0f + run,
                                        &emitter, velocity, &commands, &values, &seed, nullptr,
                                        effect);
        check(reinterpret_cast<const u8*>(cursor) <=
              reinterpret_cast<const u8*>(component) + component->size);
        check(state <= working + component->working_bytes);
        check(view.count <= n);
        commands.clear();
    }
    for_each_particle_visualizer(component, [&](u32 kind, const void* record) {
        run_render_program(component, particle_render_program(kind, record),
                           static_cast<const u8*>(record), view);
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup(); // the embedded vector fields take scratch from the thread's pool
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    std::unique_ptr<u8[]> exact(new u8[size]);
    if (size != 0)
        std::memcpy(exact.get(), data, size);
    if (validate_particle_effect(exact.get(), size))
        return 0;
    const ParticleEffectHeader& header = particle_effect_header(exact.get());
    touch(particle_variable_names(exact.get()), 16 * u64(header.variable_count));
    find_particle_variable(exact.get(), 0x1234);
    const ParticleComponent* component = first_particle_component(exact.get());
    for (u32 i = 0; i < header.component_count; ++i) {
        check_component(component, exact.get() + size);
        run_programs(exact.get(), component);
        component = next_particle_component(component);
    }
    return 0;
}
