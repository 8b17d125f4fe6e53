// The swarm step on four-wide vectors against a scalar loop of the same arithmetic over the same
// block (each component added, scaled and summed one at a time), at 256 and 1024 boids.
//
// Both sides start from the same boids (the engine-wide generator seeded alike) and step toward
// a target that circles the origin, 30 steps a second; the setup checks that a few steps leave
// both blocks within a small tolerance of each other, so the times compare the same work.
#include "ai/swarm.h"
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_scalar_swarm_step", "BM_four_wide_swarm_step"},
});

constexpr f32 step_dt = 1.0f / 30.0f;

// Length of x, y, z, w summed as the four-wide dot does: (x + y) + (z + w).
f32 length4(const f32* v) {
    return std::sqrt((v[0] * v[0] + v[1] * v[1]) + (v[2] * v[2] + v[3] * v[3]));
}

// The step one component at a time.
void scalar_simulate(Swarm& swarm, f32 dt, const SwarmParameters& parameters) {
    f32* position = &swarm.positions()[0].x;
    f32* velocity = &swarm.velocities()[0].x;
    f32* next = &swarm.next_velocities()[0].x;
    const f32 target[4] = {parameters.target.x, parameters.target.y, parameters.target.z, 0};
    const f32 target_weight = parameters.cohesion_weight * 1.2f;
    const u32 count = swarm.count;
    for (u32 i = 0; i < count; ++i) {
        const f32* p = position + 4 * i;
        f32 position_sum[4] = {}, velocity_sum[4] = {}, separation[4] = {};
        u32 neighbours = 0;
        for (u32 j = 0; j < count; ++j) {
            if (j == i)
                continue;
            const f32* q = position + 4 * j;
            f32 away[4];
            for (int k = 0; k < 4; ++k)
                away[k] = p[k] - q[k];
            f32 d = length4(away);
            if (!(d <= parameters.neighbour_radius))
                continue;
            for (int k = 0; k < 4; ++k) {
                position_sum[k] += q[k];
                velocity_sum[k] += velocity[4 * j + k];
            }
            ++neighbours;
            if (d < parameters.separation_radius) {
                for (int k = 0; k < 4; ++k)
                    separation[k] += away[k];
            }
        }
        for (int k = 0; k < 4; ++k) {
            f32 cohesion = 0, alignment = 0;
            if (neighbours > 0) {
                cohesion = (position_sum[k] / f32(neighbours) - p[k]) * parameters.cohesion_weight;
                alignment = (velocity_sum[k] / f32(neighbours)) * parameters.alignment_weight;
            }
            next[4 * i + k] = velocity[4 * i + k] + cohesion + (target[k] - p[k]) * target_weight +
                              alignment + separation[k] * parameters.separation_weight;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        f32* v = next + 4 * i;
        f32 s = length4(v) + 1.1754944e-38f;
        if (s > parameters.max_speed) {
            for (int k = 0; k < 4; ++k)
                v[k] = v[k] / s * parameters.max_speed;
        }
        for (int k = 0; k < 4; ++k) {
            position[4 * i + k] += v[k] * dt;
            velocity[4 * i + k] = v[k];
        }
    }
}

struct FourWide {
    static void step(Swarm& swarm, f32 dt, const SwarmParameters& parameters) {
        swarm.simulate(dt, parameters);
    }
};
struct Scalar {
    static void step(Swarm& swarm, f32 dt, const SwarmParameters& parameters) {
        scalar_simulate(swarm, dt, parameters);
    }
};

Swarm make_swarm(u32 count) {
    seed_global_random(count);
    Swarm swarm(default_allocator(), count);
    swarm.initialize(swarm_random_boid, nullptr);
    return swarm;
}

SwarmParameters parameters_at(u64 step) {
    SwarmParameters parameters;
    f32 angle = f32(step) * step_dt;
    parameters.target = {3 * std::cos(angle), 3 * std::sin(angle), 1};
    return parameters;
}

void check_same_steps(u32 count) {
    Swarm ours = make_swarm(count), theirs = make_swarm(count);
    for (u64 step = 0; step < 3; ++step) {
        FourWide::step(ours, step_dt, parameters_at(step));
        Scalar::step(theirs, step_dt, parameters_at(step));
    }
    for (u32 i = 0; i < count * 4; ++i) {
        f32 a = (&ours.positions()[0].x)[i], b = (&theirs.positions()[0].x)[i];
        if (!(std::fabs(a - b) <= 1e-3f * (1 + std::fabs(a)))) {
            std::fprintf(stderr, "swarm_bench: the two steps differ (%g against %g)\n", a, b);
            std::abort();
        }
    }
    ours.destroy(default_allocator());
    theirs.destroy(default_allocator());
}

template <class Side> void run_steps(benchmark::State& state) {
    u32 count = u32(state.range(0));
    static u32 checked = 0;
    if (checked != count) {
        check_same_steps(count);
        checked = count;
    }
    Swarm swarm = make_swarm(count);
    u64 step = 0;
    for (auto _ : state) {
        Side::step(swarm, step_dt, parameters_at(step++));
        benchmark::DoNotOptimize(swarm.positions());
        benchmark::ClobberMemory();
    }
    state.counters["pair_tests"] = f64(count) * f64(count - 1);
    swarm.destroy(default_allocator());
}

void BM_four_wide_swarm_step(benchmark::State& state) {
    run_steps<FourWide>(state);
}
void BM_scalar_swarm_step(benchmark::State& state) {
    run_steps<Scalar>(state);
}

BENCHMARK(BM_four_wide_swarm_step)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_swarm_step)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin
