/*
 * Moves a cloud of boids by steering sums over all pairs. One block holds three vector arrays and
 * the flags, whose places follow from count alone, so count must not change while the block lives.
 * The constructor takes the block, initialize must fill it before the first simulate, and simulate
 * then works in two passes: new velocities are gathered from the old state, then limited and
 * applied.
 */
#include "ai/swarm.h"

#include "foundation/math/random.h"
#include "foundation/memory/allocator.h"
#include "particles/lanes.h"

#include <cmath>

namespace korvalin {

namespace {

// Three vectors of 16 bytes and one flag of 4 make 52 bytes a boid: 4 boids take 208 bytes, with
// the flags from byte 192. The accessors in swarm.h rely on this layout.
constexpr u64 bytes_per_boid = 3 * sizeof(SwarmVector) + sizeof(u32);

// The length of a four-wide vector, in every lane.
inline Lanes length_lanes(Lanes a) {
    return sqrt_lanes(dot_lanes(a, a));
}

inline f32 first_lane(Lanes a) {
#if KORVALIN_LANES_SSE2
    return _mm_cvtss_f32(a.v);
#else
    alignas(16) f32 lanes[4];
    store_lanes(lanes, a);
    return lanes[0];
#endif
}

// A draw of 2^31 gives 0.5. One so near 2^32 that the float rounds up gives exactly 1, so the
// upper end is included.
f32 unit_draw() {
    return f32(global_random()) * 0x1p-32f;
}

} // namespace

Swarm::Swarm(Allocator& allocator, u32 boids) : count(boids) {
    // No boids need no block, and valid() still holds; a failed allocation keeps count above 0,
    // which is how valid() tells the two apart.
    if (count == 0)
        return;
    block = allocator.allocate(bytes_per_boid * count, 16).pointer;
}

void Swarm::destroy(Allocator& allocator) {
    if (block)
        allocator.deallocate(block);
    block = nullptr;
    count = 0;
}

void Swarm::initialize(SwarmBoidCallback callback, void* user) {
    SwarmVector* position = positions();
    SwarmVector* velocity = velocities();
    SwarmVector* next = next_velocities();
    u32* rest = resting();
    for (u32 i = 0; i < count; ++i) {
        callback(&position[i], &velocity[i], user);
        position[i].w = 1;
        velocity[i].w = 1;
        next[i] = {0, 0, 0, 0};
        // is_boid_resting answers true for 0, so 1 starts the boid as not resting.
        rest[i] = 1;
    }
}

void Swarm::simulate(f32 dt, const SwarmParameters& parameters) {
    SwarmVector* position = positions();
    SwarmVector* velocity = velocities();
    SwarmVector* next = next_velocities();
    const Lanes target =
        make_lanes(parameters.target.x, parameters.target.y, parameters.target.z, 0);
    const Lanes zero = splat_lanes(0);
    const Lanes cohesion_weight = splat_lanes(parameters.cohesion_weight);
    // With the default cohesion weight of 0.2 the target pulls at 0.24.
    const Lanes target_weight = splat_lanes(parameters.cohesion_weight * 1.2f);
    const Lanes alignment_weight = splat_lanes(parameters.alignment_weight);
    const Lanes separation_weight = splat_lanes(parameters.separation_weight);

    for (u32 i = 0; i < count; ++i) {
        const Lanes p = load_lanes(&position[i].x);
        Lanes position_sum = zero, velocity_sum = zero, separation = zero;
        u32 neighbours = 0;
        for (u32 j = 0; j < count; ++j) {
            if (j == i)
                continue;
            const Lanes q = load_lanes(&position[j].x);
            const Lanes away = p - q;
            const f32 d = first_lane(length_lanes(away));
            // Written as a negated test so that a NaN distance is skipped too and cannot spoil the
            // sums.
            if (!(d <= parameters.neighbour_radius))
                continue;
            position_sum = position_sum + q;
            velocity_sum = velocity_sum + load_lanes(&velocity[j].x);
            ++neighbours;
            if (d < parameters.separation_radius)
                separation = separation + away;
        }
        Lanes cohesion = zero, alignment = zero;
        if (neighbours > 0) {
            const Lanes n = splat_lanes(f32(neighbours));
            // A boid at x = 0 with neighbours at 1 and 3 has their mean at 2 and, at weight 0.2,
            // gains 0.4.
            cohesion = (position_sum / n - p) * cohesion_weight;
            alignment = (velocity_sum / n) * alignment_weight;
        }
        const Lanes v = load_lanes(&velocity[i].x);
        store_lanes(&next[i].x, v + cohesion + (target - p) * target_weight + alignment +
                                    separation * separation_weight);
    }

    const Lanes step = splat_lanes(dt);
    // Runs only after every new velocity is known, so no boid steers by a neighbour that has
    // already moved. dt scales the move alone; the steering weights act once a step.
    for (u32 i = 0; i < count; ++i) {
        Lanes v = load_lanes(&next[i].x);
        // The smallest normal float keeps a zero velocity from dividing by zero.
        const f32 s = first_lane(length_lanes(v)) + 1.1754944e-38f;
        if (s > parameters.max_speed)
            v = v / splat_lanes(s) * splat_lanes(parameters.max_speed);
        store_lanes(&next[i].x, v);
        store_lanes(&position[i].x, load_lanes(&position[i].x) + v * step);
        store_lanes(&velocity[i].x, v);
    }
}

void swarm_random_boid(SwarmVector* position, SwarmVector* velocity, void*) {
    f32 u[6];
    for (f32& draw : u)
        draw = unit_draw();
    *position = {2 * u[2] - 1, 2 * u[1] - 1, 2 * u[0], position->w};
    f32 v[3] = {2 * u[5] - 1, 2 * u[4] - 1, 2 * u[3] - 1};
    f64 length = std::sqrt(f64(v[0]) * v[0] + f64(v[1]) * v[1] + f64(v[2]) * v[2]);
    // A direction too short to normalise well becomes a zero velocity.
    f32 scale = length >= 1e-4 ? f32(1.0 / length) : 0.0f;
    *velocity = {v[0] * scale, v[1] * scale, v[2] * scale, velocity->w};
}

} // namespace korvalin
