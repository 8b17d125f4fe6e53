// Clip sampling: every bone of a 2-second clip keyed at 30 Hz, for 60, 120 and 250 bones, played
// forward at 60 Hz and sampled at random times.
//
// The engine: the data writer's packed clip (quantised positions, smallest-three rotations) read
// in place by an AnimationEvaluation, which decodes forward and restarts for a backward seek, and
// samples each bone's window with its Hermite curves. The reference a user would write instead:
// the source keys kept uncompressed per bone, a binary search for the pair around the time, a
// linear position and a glm nlerp rotation. No clip-compression library is packaged in Debian.
//
// Counters: per_bone (time per bone sampled), bytes (the clip, or the reference's key arrays),
// and on the engine's forward runs the largest error against the source keys at their own times:
// position (units) and rotation (largest quaternion component, signs aligned).
#include "animation/animation_evaluation.h"
#include "animation/animation_resource.h"
#include "foundation/memory/memory_globals.h"
#include "tools/data_writer/animation_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr f32 clip_length = 2.0f;
constexpr u32 keys_per_bone = 61; // 30 Hz over the clip, both ends included
constexpr u32 seek_count = 256;

const bool ratios = bench::add_ratio_rules({{"BM_keys_", "BM_clip_"}});

// The source: smooth, different motion per bone, positions within the packed range.
struct Source {
    explicit Source(u32 bones) : bones(bones) {
        for (u32 b = 0; b < bones; ++b) {
            for (u32 k = 0; k < keys_per_bone; ++k) {
                f32 t = clip_length * f32(k) / f32(keys_per_bone - 1);
                f32 phase = 0.37f * f32(b);
                times.push_back(t);
                positions.push_back({std::sin(t * 3.0f + phase), 0.5f * std::cos(t * 2.0f + phase),
                                     0.25f * f32(b % 7)});
                glm::vec3 axis =
                    glm::normalize(glm::vec3(std::sin(phase), std::cos(phase), 0.5f + 0.1f * b));
                rotations.push_back(glm::angleAxis(1.5f * std::sin(t * 2.5f + phase), axis));
            }
        }
    }

    std::string text() const {
        std::string out = "keys packed\nlength " + std::to_string(clip_length) + "\n";
        char line[200];
        for (u32 b = 0; b < bones; ++b) {
            for (u32 k = 0; k < keys_per_bone; ++k) {
                u32 i = b * keys_per_bone + k;
                const glm::vec3& p = positions[i];
                const glm::quat& q = rotations[i];
                std::snprintf(line, sizeof line, "position %u %.9g %.9g %.9g %.9g\n", b, times[i],
                              p.x, p.y, p.z);
                out += line;
                std::snprintf(line, sizeof line, "rotation %u %.9g %.9g %.9g %.9g %.9g\n", b,
                              times[i], q.x, q.y, q.z, q.w);
                out += line;
            }
        }
        return out;
    }

    u32 bones;
    std::vector<f32> times; // per bone, keys_per_bone each
    std::vector<glm::vec3> positions;
    std::vector<glm::quat> rotations;
};

struct Fixture {
    explicit Fixture(u32 bones) : source(bones) {
        std::string bytes = data_writer::write_animation(source.text());
        size = bytes.size();
        block.reset(new Line[size / sizeof(Line) + 1]);
        std::memcpy(block.get(), bytes.data(), size);
        if (AnimationResource::check(block.get(), size))
            std::abort();
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> time(0.0f, clip_length);
        for (u32 i = 0; i < seek_count; ++i)
            seeks.push_back(time(random));
    }
    const AnimationResource& clip() const {
        return *reinterpret_cast<const AnimationResource*>(block.get());
    }
    const u8* stream() const { return reinterpret_cast<const u8*>(clip().markers().end); }

    struct alignas(16) Line {
        u8 bytes[16];
    };
    Source source;
    std::unique_ptr<Line[]> block;
    u64 size;
    std::vector<f32> seeks;
};

const Fixture& fixture(u32 bones) {
    static std::map<u32, std::unique_ptr<Fixture>> made;
    auto& slot = made[bones];
    if (!slot)
        slot = std::make_unique<Fixture>(bones);
    return *slot;
}

// Largest differences between the clip, sampled at each source key's time, and that key.
void measure_error(const Fixture& f, benchmark::State& state) {
    AnimationEvaluation* e = AnimationEvaluation::create(default_allocator(), f.source.bones);
    const u8* cursor = e->start(f.stream());
    f32 position_error = 0, rotation_error = 0;
    for (u32 k = 0; k < keys_per_bone; ++k) {
        cursor = e->advance(cursor, f.source.times[k]);
        for (u32 b = 0; b < f.source.bones; ++b) {
            u32 i = b * keys_per_bone + k;
            Vector3 p = e->sample_position(b);
            const glm::vec3& s = f.source.positions[i];
            position_error = std::max(
                {position_error, std::fabs(p.x - s.x), std::fabs(p.y - s.y), std::fabs(p.z - s.z)});
            Quaternion q = e->sample_rotation(b);
            glm::quat r = f.source.rotations[i];
            f32 sign = q.x * r.x + q.y * r.y + q.z * r.z + q.w * r.w < 0 ? -1.0f : 1.0f;
            rotation_error =
                std::max({rotation_error, std::fabs(sign * q.x - r.x), std::fabs(sign * q.y - r.y),
                          std::fabs(sign * q.z - r.z), std::fabs(sign * q.w - r.w)});
        }
    }
    AnimationEvaluation::destroy(default_allocator(), e);
    state.counters["position_error"] = position_error;
    state.counters["rotation_error"] = rotation_error;
}

// Every iteration samples every bone once.
void per_bone(benchmark::State& state, u32 bones, u64 bytes) {
    state.counters["per_bone"] =
        benchmark::Counter(double(state.iterations()) * bones,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = double(bytes);
}

void sample_bones(const AnimationEvaluation& e, std::vector<Vector3>& positions,
                  std::vector<Quaternion>& rotations) {
    for (u32 b = 0; b < e.bone_count; ++b) {
        positions[b] = e.sample_position(b);
        rotations[b] = e.sample_rotation(b);
    }
    benchmark::DoNotOptimize(positions.data());
    benchmark::DoNotOptimize(rotations.data());
}

// The engine at the times next_time gives: a time before the evaluation's restarts it from the
// clip's start, as a loop or a seek backward does.
template <class NextTime>
void run_clip(benchmark::State& state, const Fixture& f, NextTime next_time) {
    u32 bones = f.source.bones;
    AnimationEvaluation* e = AnimationEvaluation::create(default_allocator(), bones);
    std::vector<Vector3> positions(bones);
    std::vector<Quaternion> rotations(bones);
    const u8* cursor = e->start(f.stream());
    for (auto _ : state) {
        f32 t = next_time();
        if (t < e->time)
            cursor = e->start(f.stream());
        cursor = e->advance(cursor, t);
        sample_bones(*e, positions, rotations);
    }
    AnimationEvaluation::destroy(default_allocator(), e);
    per_bone(state, bones, f.size);
}

// 60 Hz frames, looping.
f32 next_frame(f32& t) {
    t += 1.0f / 60.0f;
    if (t > clip_length)
        t -= clip_length;
    return t;
}

void BM_clip_forward(benchmark::State& state) {
    const Fixture& f = fixture(u32(state.range(0)));
    f32 t = 0;
    run_clip(state, f, [&] { return next_frame(t); });
    measure_error(f, state);
}

void BM_clip_seek(benchmark::State& state) {
    const Fixture& f = fixture(u32(state.range(0)));
    u32 next = 0;
    run_clip(state, f, [&] { return f.seeks[next++ % seek_count]; });
}

// The reference: binary search, linear position, nlerp rotation.
void sample_keys(const Source& s, f32 t, glm::vec3* positions, glm::quat* rotations) {
    for (u32 b = 0; b < s.bones; ++b) {
        const f32* times = s.times.data() + b * keys_per_bone;
        u32 hi = u32(std::upper_bound(times, times + keys_per_bone, t) - times);
        hi = std::clamp(hi, 1u, keys_per_bone - 1);
        u32 lo = hi - 1;
        f32 a = std::clamp((t - times[lo]) / (times[hi] - times[lo]), 0.0f, 1.0f);
        u32 base = b * keys_per_bone;
        positions[b] = glm::mix(s.positions[base + lo], s.positions[base + hi], a);
        glm::quat q0 = s.rotations[base + lo], q1 = s.rotations[base + hi];
        if (glm::dot(q0, q1) < 0)
            q1 = -q1;
        rotations[b] = glm::normalize(glm::lerp(q0, q1, a));
    }
}

template <class NextTime>
void run_keys(benchmark::State& state, const Fixture& f, NextTime next_time) {
    std::vector<glm::vec3> positions(f.source.bones);
    std::vector<glm::quat> rotations(f.source.bones);
    for (auto _ : state) {
        sample_keys(f.source, next_time(), positions.data(), rotations.data());
        benchmark::DoNotOptimize(positions.data());
        benchmark::DoNotOptimize(rotations.data());
    }
    per_bone(state, f.source.bones,
             f.source.times.size() * (sizeof(f32) + sizeof(glm::vec3) + sizeof(glm::quat)));
}

void BM_keys_forward(benchmark::State& state) {
    const Fixture& f = fixture(u32(state.range(0)));
    f32 t = 0;
    run_keys(state, f, [&] { return next_frame(t); });
}

void BM_keys_seek(benchmark::State& state) {
    const Fixture& f = fixture(u32(state.range(0)));
    u32 next = 0;
    run_keys(state, f, [&] { return f.seeks[next++ % seek_count]; });
}

BENCHMARK(BM_clip_forward)->Arg(60)->Arg(120)->Arg(250);
BENCHMARK(BM_keys_forward)->Arg(60)->Arg(120)->Arg(250);
BENCHMARK(BM_clip_seek)->Arg(60)->Arg(120)->Arg(250);
BENCHMARK(BM_keys_seek)->Arg(60)->Arg(120)->Arg(250);

} // namespace
} // namespace korvalin
