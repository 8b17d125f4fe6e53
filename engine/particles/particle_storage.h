// ParticleStorage: one component's particles in one block: this header (64 bytes, data_offset
// says so), the particle data (capacity x bytes per particle, one channel array after another),
// then the component's working bytes, where stateful UPDATE instructions keep their state.
//
// Ownership: made and freed by its effect instance, from the instance's allocator, 16-byte aligned
// and zeroed (zero is every instruction's initial state). Threads: update and spawn run on the
// particle job's worker that steps the instance. Failure: create gives null without memory;
// spawn takes only the free slots.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

struct ParticleComponent;
struct ParticleRaycastResult;

struct ParticleStorage {
    const ParticleComponent* component;
    u32 live_count;
    u32 render_count; // the live count at the end of the last UPDATE: what is drawn
    u32 data_offset;  // 64
    u32 working_offset;
    f32 bounds_min[4];
    f32 bounds_max[4];
    u32 padding[2];

    static ParticleStorage* create(Allocator& allocator, const ParticleComponent& component);
    static void destroy(Allocator& allocator, ParticleStorage* storage);

    u8* working_area() { return reinterpret_cast<u8*>(this) + working_offset; }

    // Runs the component's UPDATE program over the live particles (component index, step, the
    // effect's normalised time and its time as programs see it, program_time in running_clock.h),
    // then sets the live and render counts and the bounds. Commands the program leaves go to
    // commands. effect is the resource the component is in.
    void update(u32 index, f32 dt, f32 t, f32 time, const Matrix4x4& pose, const Vector3& velocity,
                ParticleCommandBuffer& commands, PodArray<f32>& variables, u32& seed,
                ParticleCollisionCache* collision_cache, const void* effect);

    // Adds up to n particles after the live ones, emitted at position, and runs the component's
    // SPAWN program over them. They are drawn from the next update on.
    void spawn(const Matrix4x4& pose, const Vector3& position, const Vector3& velocity, u32 n,
               u32& seed, const Matrix4x4* node_matrices, u32 node_count, const f32* variables);

    // A raycast answer for slot particle: (normal, 0) into the collision plane channel and the
    // distance into the collision distance channel. Dropped for a slot at or past the capacity
    // and for a component without both channels.
    void write_plane(u32 particle, const ParticleRaycastResult& result);
    // Copies min(n, live count) 16-byte results into the 16-byte channel at offset, from particle
    // 0 on. Dropped when offset starts no such channel.
    void write_channel(u32 offset, u32 n, const void* results);
};
static_assert(sizeof(ParticleStorage) == 64);

} // namespace korvalin
