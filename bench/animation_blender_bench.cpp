// Blending: one unit's pose mixed from 2 to 4 layers (layer 0, then layers at weight 0.5, the
// second of them through a per-bone mask; with 4 layers the last is an additive one) over 60 and
// 250 bones, in ns per bone and layer (counter per_bone_layer). The engine evaluates an
// AnimationBlender whose sources are fixed poses, alone and as "animation_blender_job" over 64
// units on 4 workers; the reference is a plain loop doing the same mixes over glm quaternions
// and vectors (sign-aligned nlerp, the same additive rotation), as a user would write it.
#include "animation/animation_blender.h"
#include "animation/bones_resource.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/bones_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules(
    {{"BM_glm_blend", "BM_blender_blend"}, {"BM_glm_units", "BM_blender_job"}});

constexpr u32 job_units = 64;

struct Skeleton {
    explicit Skeleton(u32 bones) {
        std::string text;
        for (u32 i = 0; i < bones; ++i)
            text += "bone b" + std::to_string(i) + "\n";
        std::string bytes = data_writer::write_bones(text);
        block.reset(new u32[bytes.size() / 4 + 1]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
    }
    const BonesResource* resource() const {
        return reinterpret_cast<const BonesResource*>(block.get());
    }
    std::unique_ptr<u32[]> block;
};

// Layer l's pose: bone b turned about a tilted axis by an angle of its own, moved a little.
struct Poses {
    Poses(u32 bones) : bones(bones) {
        for (u32 l = 0; l < 4; ++l)
            for (u32 b = 0; b < bones; ++b) {
                f32 h = 0.1f * f32(l + 1) + 0.01f * f32(b);
                f32 s = std::sin(h), c = std::cos(h);
                rotations[l].push_back({0.6f * s, 0.0f, 0.8f * s, c});
                positions[l].push_back({0.01f * f32(b), f32(l), 0.5f});
            }
        for (u32 b = 0; b < bones; ++b)
            mask.push_back(b % 2 ? 1.0f : 0.25f);
    }
    PoseView view(u32 l) { return {bones, rotations[l].data(), positions[l].data()}; }
    u32 bones;
    std::vector<Quaternion> rotations[4];
    std::vector<Vector3> positions[4];
    std::vector<f32> mask;
};

void start_layers(AnimationBlender& blender, Poses& poses, u32 layers) {
    blender.set_pose(poses.view(0), 0, 0.0f, nullptr, 0);
    for (u32 l = 1; l < layers; ++l) {
        u32 handle =
            blender.set_pose(poses.view(l), l, 0.0f, l == 2 ? poses.mask.data() : nullptr, 0);
        BlendSource* source = blender.find_source(handle);
        if (l == 3)
            source->blend_mode = blend_mode_offset;
        for (const BlendLayer& layer : blender.blend_layers())
            for (const BlendItem& item : layer.items)
                if (item.source.id == handle)
                    const_cast<BlendItem&>(item).fade_in_weight = 0.5f;
    }
}

void per_bone_layer(benchmark::State& state, u32 units) {
    state.counters["per_bone_layer"] =
        benchmark::Counter(double(state.iterations()) * units * state.range(0) * state.range(1),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_blender_blend(benchmark::State& state) {
    u32 bones = u32(state.range(0)), layers = u32(state.range(1));
    Skeleton skeleton(bones);
    Poses poses(bones);
    AnimationBlender blender(nullptr, skeleton.resource(), 0, 0);
    start_layers(blender, poses, layers);
    for (auto _ : state) {
        blender.evaluate();
        benchmark::DoNotOptimize(blender.result.rotations[bones - 1]);
    }
    per_bone_layer(state, 1);
}

void BM_blender_job(benchmark::State& state) {
    u32 bones = u32(state.range(0)), layers = u32(state.range(1));
    Skeleton skeleton(bones);
    Poses poses(bones);
    test::JobPool pool(4);
    AnimationPlayer player(pool.jobs);
    AnimationBlenderSet set(pool.jobs, &player);
    for (u32 u = 0; u < job_units; ++u)
        start_layers(*set.create(nullptr, skeleton.resource(), 0, u), poses, layers);
    for (auto _ : state)
        set.update(0.0f);
    per_bone_layer(state, job_units);
}

glm::quat to_glm(const Quaternion& q) {
    return glm::quat(q.w, q.x, q.y, q.z);
}

glm::quat nlerp(const glm::quat& a, const glm::quat& b, float t) {
    glm::quat q = glm::dot(a, b) >= 0.0f ? a + (b - a) * t : (b + a) * t - a;
    float length = glm::length(q);
    return length < 1e-5f ? glm::quat(1, 0, 0, 0) : q / length;
}

struct GlmUnit {
    explicit GlmUnit(Poses& poses) {
        for (u32 l = 0; l < 4; ++l)
            for (u32 b = 0; b < poses.bones; ++b) {
                rotations[l].push_back(to_glm(poses.rotations[l][b]));
                const Vector3& p = poses.positions[l][b];
                positions[l].push_back({p.x, p.y, p.z});
            }
        mask = poses.mask;
        result_rotations.resize(poses.bones);
        result_positions.resize(poses.bones);
    }
    // The same work as the blender's evaluation: layer 0 copied, the next layers mixed over it
    // (the second through its mask), the fourth added on top.
    void blend(u32 layers) {
        size_t n = result_rotations.size();
        for (size_t b = 0; b < n; ++b) {
            glm::quat q = rotations[0][b];
            glm::vec3 p = positions[0][b];
            for (u32 l = 1; l < layers && l < 3; ++l) {
                float t = l == 2 ? 0.5f * mask[b] : 0.5f;
                q = nlerp(q, rotations[l][b], t);
                p = glm::mix(p, positions[l][b], t);
            }
            if (layers == 4) {
                const glm::quat& d = rotations[3][b];
                float length = glm::length(glm::vec3(d.x, d.y, d.z));
                float angle = length >= 1e-5f ? 2.0f * std::atan2(length, d.w) : 0.0f;
                glm::vec3 axis =
                    length >= 1e-5f ? glm::vec3(d.x, d.y, d.z) / length : glm::vec3(0, 0, 1);
                q = q * glm::angleAxis(angle * 0.5f, axis);
                p += 0.5f * positions[3][b];
            }
            result_rotations[b] = q;
            result_positions[b] = p;
        }
    }
    std::vector<glm::quat> rotations[4];
    std::vector<glm::vec3> positions[4];
    std::vector<float> mask;
    std::vector<glm::quat> result_rotations;
    std::vector<glm::vec3> result_positions;
};

void BM_glm_blend(benchmark::State& state) {
    u32 bones = u32(state.range(0)), layers = u32(state.range(1));
    Poses poses(bones);
    GlmUnit unit(poses);
    for (auto _ : state) {
        unit.blend(layers);
        benchmark::DoNotOptimize(unit.result_rotations[bones - 1]);
    }
    per_bone_layer(state, 1);
}

// The reference for the job: the same loop over the same 64 units on one thread, since a user's
// plain loop has no pool; the ratio shows what the job gains or loses against it.
void BM_glm_units(benchmark::State& state) {
    u32 bones = u32(state.range(0)), layers = u32(state.range(1));
    Poses poses(bones);
    std::vector<GlmUnit> units(job_units, GlmUnit(poses));
    for (auto _ : state)
        for (GlmUnit& unit : units) {
            unit.blend(layers);
            benchmark::DoNotOptimize(unit.result_rotations[bones - 1]);
        }
    per_bone_layer(state, job_units);
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bones", "layers"});
    for (i64 bones : {60, 250})
        for (i64 layers : {2, 3, 4})
            b->Args({bones, layers});
}

BENCHMARK(BM_blender_blend)->Apply(arguments);
BENCHMARK(BM_glm_blend)->Apply(arguments);
BENCHMARK(BM_blender_job)->Apply(arguments)->UseRealTime();
BENCHMARK(BM_glm_units)->Apply(arguments)->UseRealTime();

} // namespace
} // namespace korvalin
