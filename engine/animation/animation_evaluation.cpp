/*
 * Decodes a clip's key stream into per-bone windows of keys, samples curves through those windows,
 * and builds one playing clip's frame of work on top. start fills the windows from the initial
 * block, advance feeds records to decode_record until one is not yet due, and the sample functions
 * read the windows at the stored time. The evaluation does not hold its stream cursor: the caller
 * does, and the two must move together. evaluate_player_item chains these steps for one item and
 * animation_player_job runs it over a slice.
 */
#include "animation/animation_evaluation.h"

#include "animation/animation_resource.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/job_decl.h"
#include "renderer/core/shader_matrix.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

template <class Key> void shift_window(Key* keys, const Key& newest) {
    keys[0] = keys[1];
    keys[1] = keys[2];
    keys[2] = keys[3];
    keys[3] = newest;
}

// The cubic Hermite curve through a window of four keys of N components after their time, at T.
template <u32 N, class Key> void sample_window(const Key* keys, f32 T, f32* out) {
    // At or past the newest key the value holds still. This also covers a freshly started window,
    // whose four keys share time 0 and would give a zero d below.
    if (T >= keys[3].time) {
        for (u32 c = 0; c < N; ++c)
            out[c] = keys[3].value[c];
        return;
    }
    const Key* p[4];
    // advance pulls keys until slot 2 lies beyond t, so the usual segment runs from slot 1 to slot
    // 2 with a neighbour on either side.
    if (T < keys[2].time) {
        p[0] = &keys[0];
        p[1] = &keys[1];
        p[2] = &keys[2];
        p[3] = &keys[3];
    } else {
        // Between the last two keys there is no right neighbour, so the last key stands in for it
        // and m2 becomes the plain slope from p[1] to p[2].
        p[0] = &keys[1];
        p[1] = &keys[2];
        p[2] = &keys[3];
        p[3] = &keys[3];
    }
    f32 t0 = p[0]->time, t1 = p[1]->time, t2 = p[2]->time, t3 = p[3]->time;
    f32 d = t2 - t1;
    f32 s = (T - t1) / d;
    f32 s2 = s * s;
    f32 s3 = s2 * s;
    f32 h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    f32 h10 = s3 - 2.0f * s2 + s;
    f32 h01 = 3.0f * s2 - 2.0f * s3;
    f32 h11 = s3 - s2;
    for (u32 c = 0; c < N; ++c) {
        f32 P0 = p[0]->value[c], P1 = p[1]->value[c], P2 = p[2]->value[c], P3 = p[3]->value[c];
        // Slopes are per unit of time, as keys need not be evenly spaced; the factor d below
        // converts them to the 0 to 1 range of s. With times and values both 0, 1, 3, 4 the slopes
        // are 1, and T = 2 gives s = 0.5 and 0.5 * 1 + 0.125 * 2 - 0.125 * 2 + 0.5 * 3 = 2.
        f32 m1 = (P2 - P0) / (t2 - t0);
        f32 m2 = (P3 - P1) / (t3 - t1);
        out[c] = h00 * P1 + h10 * d * m1 + h11 * d * m2 + h01 * P2;
    }
}

PositionKey raw_position(const u8* record) {
    return {clip_f32(record + 4),
            {clip_f32(record + 8), clip_f32(record + 12), clip_f32(record + 16)}};
}

RotationKey raw_rotation(const u8* record) {
    return {clip_f32(record + 4),
            {clip_f32(record + 8), clip_f32(record + 12), clip_f32(record + 16),
             clip_f32(record + 20)}};
}

// The first word does double duty: decode_record takes kind and bone from it, and with the second
// word it also yields the time.
PositionKey packed_position(const u8* record) {
    return {unpack_key_time(clip_u16(record), clip_u16(record + 2)),
            {unpack_position_component(clip_u16(record + 4)),
             unpack_position_component(clip_u16(record + 6)),
             unpack_position_component(clip_u16(record + 8))}};
}

RotationKey packed_rotation(const u8* record) {
    Quaternion q = unpack_rotation(clip_u32(record + 4));
    return {unpack_key_time(clip_u16(record), clip_u16(record + 2)), {q.x, q.y, q.z, q.w}};
}

} // namespace

AnimationEvaluation* AnimationEvaluation::create(Allocator& allocator, u32 bone_count) {
    // Header and windows share one block because windows() expects the array directly behind the
    // object.
    u64 bytes = sizeof(AnimationEvaluation) + u64(bone_count) * sizeof(BoneWindow);
    auto* evaluation = static_cast<AnimationEvaluation*>(allocator.allocate(bytes, 16).pointer);
    if (!evaluation)
        return nullptr;
    // Every byte set, the key slots a window has not filled yet too: evaluations that decoded the
    // same records are equal byte for byte, and copies carry nothing stale.
    std::memset(static_cast<void*>(evaluation), 0, bytes);
    evaluation->time = 0.0f;
    evaluation->bone_count = bone_count;
    evaluation->event_count = 0;
    return evaluation;
}

void AnimationEvaluation::destroy(Allocator& allocator, AnimationEvaluation* evaluation) {
    allocator.deallocate(evaluation);
}

void AnimationEvaluation::copy_from(const AnimationEvaluation& other) {
    // The size follows the other's bone count, so this block must have been created for as many
    // bones. Uncollected events are copied too.
    std::memcpy(static_cast<void*>(this), &other,
                sizeof(AnimationEvaluation) + u64(other.bone_count) * sizeof(BoneWindow));
}

const u8* AnimationEvaluation::start(const u8* stream) {
    bool packed = clip_u16(stream) == animation_initial_packed;
    const u8* at = stream + 2;
    BoneWindow* window = windows();
    // Each bone takes 10 bytes packed (three 16-bit components, one 32-bit rotation) or 28 raw
    // (seven floats).
    for (u32 bone = 0; bone < bone_count; ++bone) {
        PositionKey position;
        RotationKey rotation;
        if (packed) {
            position = {0.0f,
                        {unpack_position_component(clip_u16(at)),
                         unpack_position_component(clip_u16(at + 2)),
                         unpack_position_component(clip_u16(at + 4))}};
            Quaternion q = unpack_rotation(clip_u32(at + 6));
            rotation = {0.0f, {q.x, q.y, q.z, q.w}};
            at += 10;
        } else {
            position = {0.0f, {clip_f32(at), clip_f32(at + 4), clip_f32(at + 8)}};
            rotation = {
                0.0f, {clip_f32(at + 12), clip_f32(at + 16), clip_f32(at + 20), clip_f32(at + 24)}};
            at += 28;
        }
        // All four slots are overwritten so that a restart leaves no late key time behind; one in
        // slot 2 would keep new records from becoming due.
        for (u32 k = 0; k < 4; ++k) {
            window[bone].positions[k] = position;
            window[bone].rotations[k] = rotation;
        }
    }
    time = 0.0f;
    return at;
}

const u8* AnimationEvaluation::decode_record(const u8* cursor, f32 t) {
    u16 word = clip_u16(cursor);
    switch (animation_record_kind(word)) {
    case animation_record_event: {
        if (clip_f32(cursor + 6) > t)
            return cursor;
        if (event_count < animation_max_events)
            ++event_count;
        // The count stops at 16, so a seventeenth event overwrites slot 15.
        events[event_count - 1] = clip_u32(cursor + 2);
        return cursor + 10;
    }
    case animation_record_end:
        return cursor;
    case animation_record_position:
    case animation_record_packed_position: {
        bool packed = animation_record_kind(word) == animation_record_packed_position;
        u32 bone = packed ? packed_key_bone(word) : clip_u16(cursor + 2);
        PositionKey* keys = windows()[bone].positions;
        // A key is due once slot 2 is no longer ahead of t, not when its own time comes, because
        // the curve needs two keys beyond t. After start, with keys at 1, 2 and 3, t = 0.5 takes
        // the first two and leaves times 0, 0, 1, 2.
        if (keys[2].time > t)
            return cursor;
        shift_window(keys, packed ? packed_position(cursor) : raw_position(cursor));
        return cursor + (packed ? 10 : 20);
    }
    case animation_record_rotation:
    case animation_record_packed_rotation: {
        bool packed = animation_record_kind(word) == animation_record_packed_rotation;
        u32 bone = packed ? packed_key_bone(word) : clip_u16(cursor + 2);
        RotationKey* keys = windows()[bone].rotations;
        if (keys[2].time > t)
            return cursor;
        shift_window(keys, packed ? packed_rotation(cursor) : raw_rotation(cursor));
        // q and -q are the same rotation, but blending components across a sign change would swing
        // the long way round. After the shift the former newest key is in slot 2 and serves as the
        // reference.
        const f32* previous = keys[2].value;
        Quaternion newest{keys[3].value[0], keys[3].value[1], keys[3].value[2], keys[3].value[3]};
        quaternion_align_sign({previous[0], previous[1], previous[2], previous[3]}, newest);
        keys[3] = {keys[3].time, {newest.x, newest.y, newest.z, newest.w}};
        return cursor + (packed ? 8 : 24);
    }
    default:
        // A word of another kind is stepped over by itself, two bytes.
        return cursor + 2;
    }
}

const u8* AnimationEvaluation::advance(const u8* cursor, f32 t) {
    time = t;
    // An unchanged cursor is the only way out, so the walk ends at the first record not yet due or
    // at the end record. Going back in time needs start first.
    for (;;) {
        const u8* next = decode_record(cursor, t);
        if (next == cursor)
            return cursor;
        cursor = next;
    }
}

Vector3 AnimationEvaluation::sample_position(u32 bone) const {
    f32 v[3];
    sample_window<3>(windows()[bone].positions, time, v);
    return {v[0], v[1], v[2]};
}

Quaternion AnimationEvaluation::sample_rotation(u32 bone) const {
    f32 v[4];
    sample_window<4>(windows()[bone].rotations, time, v);
    f32 length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    // Written as a negated comparison so that a NaN length also yields the identity.
    if (!(length >= 1e-5f))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    return {v[0] / length, v[1] / length, v[2] / length, v[3] / length};
}

void quaternion_align_sign(const Quaternion& reference, Quaternion& q) {
    if (reference.x * q.x + reference.y * q.y + reference.z * q.z + reference.w * q.w < 0.0f)
        q = {-q.x, -q.y, -q.z, -q.w};
}

Matrix4x4 animation_root_matrix(const Quaternion& q, const Vector3& p) {
    Matrix4x4 m = Matrix4x4::identity();
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    f32 length_squared = x * x + y * y + z * z + w * w;
    if (length_squared > 1e-5f) {
        // Dividing by the squared length makes scaling q harmless: (0, 0, 2, 2) gives f = 0.25,
        // m[0][0] = 0 and m[0][1] = 1, a quarter turn about z.
        f32 f = 2.0f / length_squared;
        m.m[0][0] = 1.0f - f * (y * y + z * z);
        m.m[0][1] = f * (x * y + z * w);
        m.m[0][2] = f * (x * z - y * w);
        m.m[1][0] = f * (x * y - z * w);
        m.m[1][1] = 1.0f - f * (x * x + z * z);
        m.m[1][2] = f * (y * z + x * w);
        m.m[2][0] = f * (x * z + y * w);
        m.m[2][1] = f * (y * z - x * w);
        m.m[2][2] = 1.0f - f * (x * x + y * y);
    }
    m.m[3][0] = p.x;
    m.m[3][1] = p.y;
    m.m[3][2] = p.z;
    return m;
}

void evaluate_player_item(const AnimationPlayerJobItem& item, AnimationPlayerJobResult& result) {
    AnimationEvaluation& evaluation = *item.evaluation;
    const u8* cursor = item.cursor;
    bool has_root = evaluation.bone_count != 0;
    auto root_now = [&] {
        return animation_root_matrix(evaluation.sample_rotation(0), evaluation.sample_position(0));
    };
    // The jump comes before the previous root is taken, so the leap itself does not count as root
    // motion.
    if (item.jump) {
        if (item.jump_time < evaluation.time)
            cursor = evaluation.start(item.stream_start);
        cursor = evaluation.advance(cursor, item.jump_time);
    }
    Matrix4x4 previous = has_root ? root_now() : Matrix4x4::identity();
    Matrix4x4 motion = Matrix4x4::identity();

    f64 t = item.target_time;
    // Keys are only decoded forward, so an earlier target replays the stream from its start,
    // collecting the events on the way again.
    if (f32(t) < evaluation.time)
        cursor = evaluation.start(item.stream_start);
    cursor = evaluation.advance(cursor, f32(t));
    result.wraps = 0;
    // The advance above has already run through the clip's tail, so its last events are collected
    // and the motion up to the end can be measured before the restart.
    if (t > item.length && item.looping) {
        if (has_root) {
            Matrix4x4 end = root_now();
            motion =
                multiply_matrices(motion, multiply_matrices(end, Matrix4x4::inverse(previous)));
        }
        cursor = evaluation.start(item.stream_start);
        if (has_root)
            previous = root_now();
        // With length 2 a target of 2.3 ends at 0.3. A clip that does not loop keeps its target
        // past the length.
        t -= item.length;
        result.wraps = 1;
        cursor = evaluation.advance(cursor, f32(t));
    }

    u32 bones = item.bone_count < evaluation.bone_count ? item.bone_count : evaluation.bone_count;
    for (u32 i = 0; i < bones; ++i) {
        item.positions[i] = evaluation.sample_position(i);
        item.rotations[i] = evaluation.sample_rotation(i);
    }
    if (has_root) {
        // Must follow the sampling loop: it reads bone 0's sampled pose and then replaces it with
        // the motion.
        Matrix4x4 current = animation_root_matrix(item.rotations[0], item.positions[0]);
        motion =
            multiply_matrices(motion, multiply_matrices(current, Matrix4x4::inverse(previous)));
        item.positions[0] = {motion.m[3][0], motion.m[3][1], motion.m[3][2]};
        item.rotations[0] = Quaternion::from_matrix(motion);
    }
    result.time = t;
    result.cursor = cursor;
}

void animation_player_job(const JobDecl* slice) {
    const auto* items = slice->argument<AnimationPlayerJobItem>(0);
    auto* results = slice->argument<AnimationPlayerJobResult>(1);
    for (u32 i = 0; i < slice->count; ++i)
        evaluate_player_item(items[i], results[i]);
}

} // namespace korvalin
