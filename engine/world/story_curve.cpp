/*
 * Reads a story's channels in place from its level block and samples their keyed curves at a given
 * time. evaluate_story_curves evaluates each channel's curve into the caller's value slot: times
 * within the keys go to interpolate, which seeks a segment and blends its two keys, and other
 * times go to evaluate_outside, which holds, extends or folds them back into the keys. The slot
 * carries the cursor from call to call, and a value that no branch writes stays as it was.
 */
#include "world/story_curve.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// fmod keeps the sign of its argument, so -1 gives -1 and 3 gives 1; comparing with 0 finds odd
// counts on both sides of the keys.
bool is_odd(f32 repetitions) {
    return std::fmod(repetitions, 2.0f) != 0.0f;
}

} // namespace

u32 story_values_needed(u32 interpolation) {
    switch (interpolation) {
    case story_quaternion:
        return 4;
    case story_hermite:
        return 3; // value, in-tangent, out-tangent
    default:
        return 1; // every curve carries a value, so a lone key always has one to give
    }
}

f32 StoryData::start_time() const {
    f32 t;
    std::memcpy(&t, bytes() + 16, 4);
    return t;
}

f32 StoryData::end_time() const {
    f32 t;
    std::memcpy(&t, bytes() + 20, 4);
    return t;
}

StoryCurve StoryData::curve(u32 channel) const {
    const StoryChannel& record = channels()[channel];
    // Keys start after the header and all channel records: with 2 channels and a key_offset of 5
    // they begin at byte 24 + 136 + 20 = 180. The curve points into the story bytes, which must
    // outlive it.
    const u8* keys = bytes() + header_size + u64(channel_count()) * sizeof(StoryChannel) +
                     4 * u64(record.key_offset);
    return {record.curve, reinterpret_cast<const f32*>(keys)};
}

u32 StoryData::event_bytes() const {
    const u8* at = reinterpret_cast<const u8*>(first_event_track());
    for (u32 i = 0; i < event_track_count(); ++i)
        at += reinterpret_cast<const StoryEventTrack*>(at)->byte_size();
    return u32(at - reinterpret_cast<const u8*>(first_event_track()));
}

// Walks from the segment found last, so the cost is the number of keys crossed. With keys at 0, 1,
// 2, 3 and the cursor at 0, x = 2.5 steps to 1 and then 2, the last segment start.
void StoryCurve::seek(f32 x, StoryValue& out) const {
    u32 last = description.key_count - 1;
    i32 cursor = out.cursor;
    // A cursor never rests on the last key inside the keys; clamping also keeps a stale one in
    // range.
    if (cursor < 0 || u32(cursor) >= last)
        cursor = last > 0 ? i32(last - 1) : 0;
    while (u32(cursor) + 1 < last && x > time(u32(cursor) + 1))
        ++cursor;
    while (cursor > 0 && x < time(u32(cursor)))
        --cursor;
    out.cursor = cursor;
    out.last_time = x;
}

void StoryCurve::evaluate(f32 x, StoryValue& out) const {
    u32 n = description.key_count;
    // The negated comparison sends a NaN time outside too. A lone key has no segment to blend,
    // while a time exactly on the last key is still inside.
    if (n == 1 || !(x >= time(0)) || x > time(n - 1)) {
        evaluate_outside(x, out);
        return;
    }
    interpolate(x, out);
}

void StoryCurve::interpolate(f32 x, StoryValue& out) const {
    seek(x, out);
    u32 k = u32(out.cursor);
    const f32* a = key(k);
    const f32* b = key(k + 1);
    f32 d = b[0] - a[0];
    f32 c = d == 0.0f ? 0.0f : (x - a[0]) / d;
    switch (description.interpolation) {
    case story_linear:
        out.value[0] = (1.0f - c) * a[1] + c * b[1];
        break;
    case story_quaternion: {
        const f32* q0 = a + 1;
        const f32* q1 = b + 1;
        f32 dot = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
        f32 q[4];
        // Against a key on the other hemisphere the blend runs towards -q1, the same rotation,
        // so it never passes through a zero-length quaternion.
        for (u32 i = 0; i < 4; ++i)
            q[i] = dot >= 0.0f ? q0[i] + (q1[i] - q0[i]) * c : (q1[i] + q0[i]) * c - q0[i];
        f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Written negated so that a NaN length also gives the identity rotation.
        if (!(length >= 1e-5f)) {
            q[0] = q[1] = q[2] = 0.0f;
            q[3] = 1.0f;
            length = 1.0f;
        }
        for (u32 i = 0; i < 4; ++i)
            out.value[i] = q[i] / length;
        break;
    }
    case story_hermite: {
        f32 in = b[2];
        if (in == story_step_tangent || std::isnan(in)) {
            out.value[0] = a[1];
            break;
        }
        f32 p0 = a[1], p1 = b[1];
        // Tangents are slopes over time; scaling them by the segment's length d fits them to c,
        // which runs from 0 to 1.
        f32 m0 = d * a[3], m1 = d * in;
        out.value[0] = p0 + m0 * c + (3.0f * (p1 - p0) - 2.0f * m0 - m1) * c * c +
                       (2.0f * (p0 - p1) + m0 + m1) * c * c * c;
        break;
    }
    default:
        break;
    }
}

void StoryCurve::evaluate_outside(f32 x, StoryValue& out) const {
    u32 n = description.key_count;
    f32 first = time(0);
    bool before = !(x > first);
    u32 mode = before ? description.pre_mode : description.post_mode;
    const f32* q = before ? key(0) : key(n - 1);
    auto hold = [&] {
        out.value[0] = q[1];
        if (description.interpolation == story_quaternion)
            std::memcpy(out.value + 1, q + 2, 3 * sizeof(f32));
    };
    if (n == 1) {
        hold();
        return;
    }
    f32 span = time(n - 1) - first;
    f32 repetitions = span == 0.0f ? 0.0f : std::floor((x - first) / span);
    // With keys from 1 to 3, x = 6 gives 2 repetitions and folds to 2; x = 0 gives -1 and also
    // folds to 2.
    f32 folded = x - repetitions * span;
    // The fold can land a rounding step outside the keys (or stay NaN for a NaN time); it is
    // interpolated at the nearest key rather than folded again, which might never end.
    auto inside = [&](f32 at) {
        interpolate(at >= first ? (at <= time(n - 1) ? at : time(n - 1)) : first, out);
    };
    switch (mode) {
    case story_hold:
        hold();
        break;
    case story_extrapolate:
        if (description.interpolation == story_linear) {
            const f32* a = before ? key(1) : key(n - 2);
            out.value[0] = q[1] + (x - q[0]) * (a[1] - q[1]) / (a[0] - q[0]);
        } else if (description.interpolation == story_quaternion) {
            hold();
        } else if (description.interpolation == story_hermite) {
            f32 slope = before ? key(0)[2] : key(n - 1)[3];
            out.value[0] = q[1] + slope * (x - q[0]);
        }
        break;
    case story_repeat:
        inside(folded);
        break;
    case story_repeat_offset:
        inside(folded);
        // Each repetition adds the curve's whole rise: for values from 0 to 10, repetition 2 adds
        // 20 and repetition -1 takes 10 away.
        if (description.interpolation != story_quaternion)
            out.value[0] += (key(n - 1)[1] - key(0)[1]) * repetitions;
        break;
    case story_ping_pong:
        // Odd repetitions run backwards: with keys from 1 to 3, x = 3.5 folds to 1.5 and is
        // mirrored to 2.5.
        if (is_odd(repetitions))
            folded = first + span - (folded - first);
        inside(folded);
        break;
    default:
        break;
    }
}

void evaluate_story_curves(f32 time, const StoryData& story, StoryValue* values) {
    u32 count = story.channel_count();
    for (u32 i = 0; i < count; ++i)
        story.curve(i).evaluate(time, values[i]);
}

} // namespace korvalin
