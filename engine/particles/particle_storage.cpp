/*
 * Keeps one component's particles in a single block and drives its programs over them. update runs
 * the UPDATE steps, takes over the count they leave and rebuilds the bounds; spawn extends the
 * live range and runs the SPAWN steps on the new tail; the two write functions store results in
 * channels. Live particles fill slots 0 to live_count - 1, and live_count must not exceed the
 * capacity. Each operation builds a fresh view from the current count.
 */
#include "particles/particle_storage.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_world.h"
#include "renderer/core/shader_matrix.h"

#include <algorithm>
#include <cfloat>

namespace korvalin {

namespace {

// The offset is in bytes from the component itself, so its programs lie in the same data as the
// component.
const u32* program_at(const ParticleComponent& component, u32 offset) {
    return reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(&component) + offset);
}

Matrix4x4 emitter_transform(const ParticleComponent& component, const Matrix4x4& pose) {
    return multiply_matrices(component.transform, pose);
}

} // namespace

// Keeps a pointer to component, which therefore has to outlive the storage.
ParticleStorage* ParticleStorage::create(Allocator& allocator, const ParticleComponent& component) {
    static_assert(sizeof(ParticleStorage) == 64);
    u64 working_offset = particle_working_offset(component);
    u64 size = working_offset + component.working_bytes;
    void* block = allocator.allocate(size, 16).pointer;
    if (!block)
        return nullptr;
    // Zeroing also starts both counts at 0, so a new storage has nothing to update or draw.
    std::memset(block, 0, size);
    auto* storage = static_cast<ParticleStorage*>(block);
    storage->component = &component;
    storage->data_offset = sizeof(ParticleStorage);
    storage->working_offset = u32(working_offset);
    storage->bounds_min[3] = 1.0f;
    storage->bounds_max[3] = 1.0f;
    return storage;
}

void ParticleStorage::destroy(Allocator& allocator, ParticleStorage* storage) {
    if (storage)
        allocator.deallocate(storage);
}

void ParticleStorage::update(u32 index, f32 dt, f32 t, f32 time, const Matrix4x4& pose,
                             const Vector3& velocity, ParticleCommandBuffer& commands,
                             PodArray<f32>& variables, u32& seed,
                             ParticleCollisionCache* collision_cache, const void* effect) {
    const ParticleComponent& c = *component;
    Matrix4x4 transform = emitter_transform(c, pose);
    ParticleStorageView view;
    ParticleStorageView::init(view, *this, live_count);
    const u32* cursor = program_at(c, c.update_offset);
    // Cursor and state both restart here each update and advance together through the steps, so an
    // instruction finds its own state again only if every earlier one moves the state pointer by
    // the same amount each time.
    u8* state = working_area();
    for (u32 step = 0; step < c.update_steps; ++step)
        run_particle_update_program(index, &cursor, &state, &view, dt, t, time, &transform,
                                    &velocity.x, &commands, &variables, &seed, collision_cache,
                                    effect);
    // Instructions may have removed particles from the view, so its count replaces the old one.
    live_count = render_count = view.count;

    if (c.position_channel == no_particle_channel || live_count == 0) {
        for (u32 k = 0; k < 3; ++k) {
            // An inverted box: merging it with another by min and max leaves the other unchanged.
            bounds_min[k] = FLT_MAX;
            bounds_max[k] = -FLT_MAX;
        }
        bounds_min[3] = bounds_max[3] = 1.0f;
        return;
    }
    auto* position = reinterpret_cast<f32*>(view.channel(c.position_channel));
    f32 low[4] = {FLT_MAX, FLT_MAX, FLT_MAX, 1.0f};
    f32 high[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, 1.0f};
    for (u32 i = 0; i < live_count; ++i, position += 4) {
        // The fourth component is reset to 1 for each live particle, whatever the program left
        // there.
        position[3] = 1.0f;
        for (u32 k = 0; k < 3; ++k) {
            // The argument order matters: std::min and std::max return the first argument when the
            // second is NaN, so a NaN coordinate doesn't spoil the bounds.
            low[k] = std::min(low[k], position[k]);
            high[k] = std::max(high[k], position[k]);
        }
    }
    for (u32 k = 0; k < 3; ++k) {
        // Positions from -1 to 3 with a margin of 0.5 give -1.5 to 3.5.
        bounds_min[k] = low[k] - c.bounds_margin;
        bounds_max[k] = high[k] + c.bounds_margin;
    }
    bounds_min[3] = bounds_max[3] = 1.0f;
}

void ParticleStorage::spawn(const Matrix4x4& pose, const Vector3& position, const Vector3& velocity,
                            u32 n, u32& seed, const Matrix4x4* node_matrices, u32 node_count,
                            const f32* variables) {
    const ParticleComponent& c = *component;
    // With capacity 100 and 95 live, a request for 10 adds 5. The subtraction is unsigned and
    // relies on live_count <= capacity.
    n = std::min(n, c.capacity - live_count);
    if (n == 0)
        return; // the instructions would only pass over their operands
    Matrix4x4 emitter = emitter_transform(c, pose);
    // Replaces the combined translation with position; the transform's other rows stay.
    emitter.m[3][0] = position.x;
    emitter.m[3][1] = position.y;
    emitter.m[3][2] = position.z;
    // Raised before the view is made, because SPAWN instructions take the last n slots of
    // view.count as the new ones. Those slots aren't cleared and can hold a removed particle's
    // data.
    live_count += n;
    ParticleStorageView view;
    ParticleStorageView::init(view, *this, live_count);
    const u32* cursor = program_at(c, c.spawn_offset);
    for (u32 step = 0; step < c.spawn_steps; ++step)
        run_particle_spawn_program(&cursor, &view, n, &emitter, &velocity.x, &seed, node_matrices,
                                   node_count, variables);
}

void ParticleStorage::write_plane(u32 particle, const ParticleRaycastResult& result) {
    const ParticleComponent& c = *component;
    if (particle >= c.capacity || c.collision_plane_channel == no_particle_channel ||
        c.collision_distance_channel == no_particle_channel)
        return;
    ParticleStorageView view;
    ParticleStorageView::init(view, *this, live_count);
    const f32 plane[4] = {result.normal.x, result.normal.y, result.normal.z, 0.0f};
    // Planes are 16 bytes apart and distances 4, so slot 5 is at bytes 80 and 20 of its arrays.
    std::memcpy(view.channel(c.collision_plane_channel) + 16 * u64(particle), plane, sizeof plane);
    std::memcpy(view.channel(c.collision_distance_channel) + 4 * u64(particle), &result.distance,
                sizeof result.distance);
}

void ParticleStorage::write_channel(u32 offset, u32 n, const void* results) {
    if (!particle_channel_at(*component, offset, 16))
        return;
    // Result k goes to slot k; 8 results for 6 live particles copy 96 bytes.
    u32 count = std::min(n, live_count);
    if (count == 0)
        return;
    ParticleStorageView view;
    ParticleStorageView::init(view, *this, live_count);
    std::memcpy(view.channel(offset), results, 16 * u64(count));
}

} // namespace korvalin
