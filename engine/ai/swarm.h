// Swarm: a cloud of boids (point agents) that each step are drawn toward their neighbours' mean
// position, take on part of their mean velocity, are pushed off very close neighbours and are
// pulled toward a target. Every boid is tested against every other (count^2 tests a step), on
// four-wide float vectors: the w component takes part in every sum and length.
//
// Ownership: the boid block (positions, velocities, next velocities, resting flags, one 16-byte
// aligned allocation) comes from the allocator given at construction and goes back to the same
// allocator in destroy; the Swarm record itself is a plain value (scripts keep it inside their
// userdata). Threads: any one thread at a time. Failure: a block that cannot be had leaves the
// swarm without one (valid() is false), to be destroyed unused; indices are the caller's to check.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

class Allocator;

struct SwarmParameters {
    f32 separation_weight = 0.3f;
    f32 alignment_weight = 0.0625f;
    f32 cohesion_weight = 0.2f;
    f32 neighbour_radius = 2.0f;
    f32 separation_radius = 0.5f;
    f32 max_speed = 12.0f;
    Vector3 target{0, 0, 0};
};

struct alignas(16) SwarmVector {
    f32 x, y, z, w;
};

// Fills one new boid's position and velocity (x, y, z; w is set afterwards).
using SwarmBoidCallback = void (*)(SwarmVector* position, SwarmVector* velocity, void* user);

class Swarm {
public:
    // The block is not cleared: initialize gives every boid its start.
    Swarm(Allocator& allocator, u32 count);
    // Gives the block back to allocator (the one given at construction).
    void destroy(Allocator& allocator);

    bool valid() const { return block != nullptr || count == 0; }
    void initialize(SwarmBoidCallback callback, void* user);
    void simulate(f32 dt, const SwarmParameters& parameters);

    Vector3 boid_position(u32 i) const {
        return {positions()[i].x, positions()[i].y, positions()[i].z};
    }
    Vector3 boid_velocity(u32 i) const {
        return {velocities()[i].x, velocities()[i].y, velocities()[i].z};
    }
    bool is_boid_resting(u32 i) const { return resting()[i] == 0; }

    SwarmVector* positions() const { return static_cast<SwarmVector*>(block); }
    SwarmVector* velocities() const { return positions() + count; }
    SwarmVector* next_velocities() const { return positions() + 2 * u64(count); }
    u32* resting() const { return reinterpret_cast<u32*>(positions() + 3 * u64(count)); }

    void* block = nullptr;
    u32 count = 0;
};

// The start of a boid made by the Swarm table: six draws of the engine-wide generator, scaled to
// [0, 1]: x and y in [-1, 1], z in [0, 2], and a unit (or zero) velocity.
void swarm_random_boid(SwarmVector* position, SwarmVector* velocity, void* user);

} // namespace korvalin
