// Sampling a story's curves at a steadily advancing time: evaluate_story_curves, whose per-channel
// cursor costs a comparison or two a frame, against a plain per-key search from the first key for
// the same keys and interpolations.
#include "bench/bench_ratios.h"
#include "tools/data_writer/story_writer.h"
#include "world/story_curve.h"

#include <cmath>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Both benchmarks read the same packed story, which story_bytes builds by writing each channel as
// a text statement, parsing it and adding it to a StoryText. One iteration stands for one frame:
// all the channels are evaluated into an array that outlives the loop, then time moves on by a
// sixtieth of a second and returns to 0 on reaching the last key. Both sides therefore see the
// same keys at the same sequence of times.
constexpr u32 channel_count = 1000;
constexpr u32 key_count = 32;
constexpr f32 frame = 1.0f / 60.0f;

// 1,000 channels: linear, Hermite and quaternion in turn, 32 keys a second apart.
std::string story_bytes() {
    data_writer::StoryText story(0.0f, f32(key_count - 1));
    for (u32 c = 0; c < channel_count; ++c) {
        u32 interpolation = c % 3 == 0   ? story_linear
                            : c % 3 == 1 ? story_hermite
                                         : story_quaternion;
        std::string keys;
        for (u32 k = 0; k < key_count; ++k) {
            // Channel 1 is Hermite and its first key becomes 0:0.841471:0.5:0.5. Channel 2 is a
            // quaternion and starts with 0:0.909297:0:0:0.416147, whose last number makes the four
            // components a unit quaternion.
            f32 v = std::sin(f32(c + k));
            keys += (k ? "," : "") + std::to_string(k) + ":" + std::to_string(v);
            if (interpolation == story_hermite)
                keys += ":0.5:0.5";
            else if (interpolation == story_quaternion)
                keys += ":0:0:" + std::to_string(std::sqrt(1.0f - v * v));
        }
        data_writer::Statement s = data_writer::parse_statement(
            "property_channel 0 lights.l.intensity interpolation=" + std::to_string(interpolation) +
            " keys=" + keys);
        story.statement(s);
    }
    return story.bytes();
}

// The same blend as the curves, after finding the segment by walking from the first key.
void evaluate_by_search(f32 x, const StoryCurve& curve, f32* out) {
    u32 n = curve.description.key_count;
    u32 k = 0;
    // Stopping at n - 2 keeps key k + 1 in range, so the curve needs at least two keys. At x = 2.5
    // the walk stops at k = 2 and c is 0.5; at exactly 3 it also stops at 2, with c = 1. Over a
    // whole pass it averages about 15 steps.
    while (k + 2 < n && x > curve.time(k + 1))
        ++k;
    const f32* a = curve.key(k);
    const f32* b = curve.key(k + 1);
    f32 c = (x - a[0]) / (b[0] - a[0]);
    switch (curve.description.interpolation) {
    case story_linear:
        out[0] = (1 - c) * a[1] + c * b[1];
        break;
    case story_hermite: {
        // A key holds time, value, then two slopes: the segment leaves a by a[3] and arrives at b
        // by b[2]. Slopes are per unit of time, so they are scaled by the segment's length d
        // before c, which runs from 0 to 1, is used.
        f32 d = b[0] - a[0], p0 = a[1], p1 = b[1], m0 = d * a[3], m1 = d * b[2];
        out[0] = p0 + m0 * c + (3 * (p1 - p0) - 2 * m0 - m1) * c * c +
                 (2 * (p0 - p1) + m0 + m1) * c * c * c;
        break;
    }
    default: {
        f32 q[4], length = 0;
        for (u32 i = 0; i < 4; ++i) {
            q[i] = a[1 + i] + (b[1 + i] - a[1 + i]) * c;
            length += q[i] * q[i];
        }
        // A straight blend between two different unit quaternions is shorter than one, so it is
        // divided by its length.
        length = std::sqrt(length);
        for (u32 i = 0; i < 4; ++i)
            out[i] = q[i] / length;
    }
    }
}

void count_channels(benchmark::State& state) {
    state.SetItemsProcessed(i64(state.iterations()) * channel_count);
}

void BM_evaluate_story_curves(benchmark::State& state) {
    std::string bytes = story_bytes();
    const StoryData& story = *StoryData::at(bytes.data());
    std::vector<StoryValue> values(channel_count, StoryValue{});
    f32 time = 0;
    for (auto _ : state) {
        evaluate_story_curves(time, story, values.data());
        benchmark::DoNotOptimize(values.data());
        time += frame;
        // Wrapping keeps time inside the keys, from 0 up to but not including 31; one pass is
        // about 1,860 frames.
        if (time >= f32(key_count - 1))
            time = 0;
    }
    count_channels(state);
}

void BM_per_key_search_story_curves(benchmark::State& state) {
    std::string bytes = story_bytes();
    const StoryData& story = *StoryData::at(bytes.data());
    std::vector<StoryValue> values(channel_count, StoryValue{});
    f32 time = 0;
    for (auto _ : state) {
        for (u32 c = 0; c < channel_count; ++c)
            evaluate_by_search(time, story.curve(c), values[c].value);
        benchmark::DoNotOptimize(values.data());
        time += frame;
        if (time >= f32(key_count - 1))
            time = 0;
    }
    count_channels(state);
}

BENCHMARK(BM_evaluate_story_curves);
BENCHMARK(BM_per_key_search_story_curves);

const bool ratios = bench::add_ratio_rules({
    {"BM_per_key_search_story_curves", "BM_evaluate_story_curves"},
});

} // namespace
} // namespace korvalin
