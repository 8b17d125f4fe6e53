// A typical UPDATE program (age, integrate, accelerate, add over life, animate frame, emit over
// time) over 10^4 and 10^5 particles on one thread, in particles per millisecond:
// - the engine's program, one instruction at a time, each a whole-array pass through the update
//   table, as the particle job runs it, against
// - a hand-written structure-of-arrays loop doing the same work per particle in one pass, with
//   the same four-lane arithmetic and curve.
// Both ask for about one new particle per 120 particles and step, as records in a command
// buffer. Each variant checks that three steps of it leave the same particles and commands as
// the other, else the run is marked an error.
#include "foundation/memory/memory_globals.h"
#include "particles/lanes.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"
#include "tools/data_writer/particle_effect_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr f32 dt = 1.0f / 60.0f;

// Offsets: pos 0, vel 16, age 32, life 36, size 40, growth 44, frame 48, acc 52.
const char* const effect_text = R"(
component capacity=100000
channel pos 16
channel vel 16
channel age 4
channel life 4
channel size 4
channel growth 4
channel frame 4
channel acc 4
update age age life
update integrate pos vel
update accelerate vel 0 0 -9.8
update add_over_life size growth age life 0:1,0.5:2,1:0
update animate_frame frame age life 0 15 1,0 24
update emit_over_time pos acc 0.5 0 vel 0.5
)";

struct Free {
    void operator()(u8* at) { operator delete[](at, std::align_val_t(16)); }
};

// The effect, one storage of n live particles in a fixed pattern, and a step's command buffer.
struct Particles {
    explicit Particles(u32 n)
        : bytes(data_writer::write_particle_effect(effect_text)),
          effect(new (std::align_val_t(16)) u8[bytes.size()]), count(n),
          commands(default_allocator()), variables(default_allocator()) {
        std::memcpy(effect.get(), bytes.data(), bytes.size());
        component = first_particle_component(effect.get());
        u64 size = 64 + u64(component->capacity) * component->bytes_per_particle +
                   component->working_bytes;
        block.reset(new (std::align_val_t(16)) u8[size]());
        storage = reinterpret_cast<ParticleStorage*>(block.get());
        storage->component = component;
        storage->data_offset = 64;
        for (u32 i = 0; i < n; ++i) {
            f32* p = channel(0) + 4 * i;
            f32* v = channel(16) + 4 * i;
            p[0] = f32(i % 97), p[1] = f32(i % 89), p[2] = f32(i % 13), p[3] = 0;
            v[0] = 1, v[1] = f32(i % 7) * 0.5f, v[2] = 5, v[3] = 0;
            channel(32)[i] = 0;
            channel(36)[i] = 1e30f; // long-lived: the count stays while the benchmark repeats
            channel(40)[i] = 1;
            channel(44)[i] = f32(i % 5) * 0.25f;
            channel(48)[i] = f32(i % 16);
            channel(52)[i] = f32(i % 120) / 120.0f;
        }
    }

    f32* channel(u32 offset) {
        return reinterpret_cast<f32*>(block.get() + 64 + u64(component->capacity) * offset);
    }

    // The engine's step: every instruction over the live particles.
    void engine_step() {
        commands.clear();
        ParticleStorageView view;
        ParticleStorageView::init(view, *storage, count);
        const u8* start = reinterpret_cast<const u8*>(component);
        const u32* cursor = reinterpret_cast<const u32*>(start + component->update_offset);
        u8* state = block.get() + 64 + u64(component->capacity) * component->bytes_per_particle;
        for (u32 i = 0; i < component->update_steps; ++i)
            run_particle_update_program(0, &cursor, &state, &view, dt, 0.5f, 1.0f, &emitter,
                                        velocity, &commands, &variables, &seed, nullptr,
                                        effect.get());
        count = view.count;
    }

    // The same work written out by hand: one pass, one particle at a time.
    void hand_step() {
        commands.clear();
        f32* pos = channel(0);
        f32* vel = channel(16);
        f32* age = channel(32);
        f32* life = channel(36);
        f32* size = channel(40);
        const f32* growth = channel(44);
        f32* frame = channel(48);
        f32* acc = channel(52);
        const Lanes step = splat_lanes(dt);
        const Lanes gravity = make_lanes(0, 0, -9.8f, 0) * step;
        const f32 frame_step = 24.0f * dt, emit_step = 0.5f * dt;
        const Lanes spawn_scale = splat_lanes(0.5f);
        for (u32 i = 0; i < count;) {
            f32 a = age[i] + dt;
            if (a > life[i]) {
                // The last particle moves into the slot and is examined next.
                --count;
                std::memcpy(pos + 4 * i, pos + 4 * count, 16);
                std::memcpy(vel + 4 * i, vel + 4 * count, 16);
                age[i] = age[count], life[i] = life[count], size[i] = size[count];
                frame[i] = frame[count], acc[i] = acc[count];
                continue;
            }
            age[i] = a;
            Lanes v = load_lanes_unaligned(vel + 4 * i);
            Lanes p = load_lanes_unaligned(pos + 4 * i) + v * step;
            lanes_to(pos + 4 * i, p);
            lanes_to(vel + 4 * i, v + gravity);
            size[i] += FloatCurve::evaluate(curve(), a / life[i]) * growth[i] * dt;
            f32 f = frame[i] + frame_step;
            frame[i] = f >= 16.0f ? f - 16.0f : f;
            f32 e = acc[i] + emit_step;
            if (e > 1.0f) {
                f32 c = std::trunc(e);
                alignas(16) f32 at[4], moving[4];
                lanes_to(at, p);
                lanes_to(moving, (v + gravity) * spawn_scale);
                SpawnCommand command{0, {at[0], at[1], at[2]}, {moving[0], moving[1], moving[2]},
                                     u32(c)};
                append_particle_command(commands, particle_command_spawn, &command,
                                        sizeof command);
                e -= c;
            }
            acc[i] = e;
            ++i;
        }
    }

    // The add_over_life curve, read where the program holds it.
    const FloatCurve& curve() const {
        const u8* start = reinterpret_cast<const u8*>(component);
        // age (12 bytes), integrate (12), accelerate (20), then add_over_life's opcode and four
        // channels.
        return *reinterpret_cast<const FloatCurve*>(start + component->update_offset + 12 + 12 +
                                                    20 + 4 + 16);
    }

    std::string bytes;
    std::unique_ptr<u8[], Free> effect;
    std::unique_ptr<u8[], Free> block;
    const ParticleComponent* component;
    ParticleStorage* storage;
    u32 count;
    ParticleCommandBuffer commands;
    PodArray<f32> variables;
    u32 seed = 1;
    Matrix4x4 emitter = Matrix4x4::identity();
    f32 velocity[3] = {0, 0, 0};
};

// Both sides must do the same work for their times to compare.
void check_same_work(benchmark::State& state, u32 n) {
    Particles engine(n), hand(n);
    for (int step = 0; step < 3; ++step) {
        engine.engine_step();
        hand.hand_step();
    }
    u64 data = u64(engine.component->capacity) * engine.component->bytes_per_particle;
    if (engine.count != hand.count ||
        std::memcmp(engine.block.get() + 64, hand.block.get() + 64, data) != 0 ||
        engine.commands.size() != hand.commands.size() ||
        std::memcmp(engine.commands.data(), hand.commands.data(), engine.commands.size()) != 0)
        state.SkipWithError("the engine's update differs from the hand-written loop's");
}

void report(benchmark::State& state) {
    state.counters["particles/ms"] = benchmark::Counter(
        f64(state.range(0)) / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_update_hand(benchmark::State& state) {
    Particles p(u32(state.range(0)));
    for (auto _ : state) {
        p.hand_step();
        benchmark::DoNotOptimize(p.commands.data());
    }
    report(state);
    check_same_work(state, u32(state.range(0)));
}

void BM_update_program(benchmark::State& state) {
    Particles p(u32(state.range(0)));
    for (auto _ : state) {
        p.engine_step();
        benchmark::DoNotOptimize(p.commands.data());
    }
    report(state);
    check_same_work(state, u32(state.range(0)));
}

BENCHMARK(BM_update_hand)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_update_program)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

const bool ratios = bench::add_ratio_rules({{"BM_update_hand", "BM_update_program"}});

} // namespace
} // namespace korvalin
