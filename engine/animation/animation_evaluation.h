// AnimationEvaluation: the decoding state of one clip at one time. For every bone it keeps a
// window of four position keys and four rotation keys (k0 oldest, k3 newest), taken from the
// clip's key stream strictly forward as their records become due, and the ids of the events it
// passed since they were last collected. Bones are sampled from the window with cubic Hermite
// curves; rotations are kept sign-aligned, so interpolation takes the short way.
//
// The player job kernel (evaluate_player_item, animation_player_job) moves one evaluation to a
// target time, restarting it for backward moves and wrapping it once across a looping clip's end,
// samples its bones into pose arrays and turns bone 0 into the root's motion since the previous
// evaluation time.
//
// An evaluation is one block from its creator's allocator, given back with destroy. No lock: each
// evaluation and its pose arrays belong to one job item at a time; the clip is read-only. The
// decoder trusts its clip: only clips that AnimationResource::check accepted may be walked.
// Nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class Allocator;
struct JobDecl;

struct PositionKey {
    f32 time;
    f32 value[3]; // x, y, z
};

struct RotationKey {
    f32 time;
    f32 value[4]; // x, y, z, w
};

struct BoneWindow {
    PositionKey positions[4];
    RotationKey rotations[4];
};

constexpr u32 animation_max_events = 16;

class AnimationEvaluation {
public:
    // Time 0, no events, windows unset until start. Null when the allocator has no memory.
    static AnimationEvaluation* create(Allocator& allocator, u32 bone_count);
    static void destroy(Allocator& allocator, AnimationEvaluation* evaluation);

    // Header and windows of an evaluation of the same bone count.
    void copy_from(const AnimationEvaluation& other);
    // Every key of every bone becomes its initial key at time 0, and so does the evaluation time;
    // the events stay. stream points at the clip's initial block (the end of its markers).
    // Returns the cursor just after the initial keys.
    const u8* start(const u8* stream);
    // Applies the record at cursor when it is due at t and returns the cursor after it; returns
    // cursor itself for a record not yet due and for the end record.
    const u8* decode_record(const u8* cursor, f32 t);
    // Sets the evaluation time to t and decodes every record due by then.
    const u8* advance(const u8* cursor, f32 t);

    Vector3 sample_position(u32 bone) const;
    // Normalised; the identity when the curve's value is shorter than 1e-5.
    Quaternion sample_rotation(u32 bone) const;

    BoneWindow* windows() { return reinterpret_cast<BoneWindow*>(this + 1); }
    const BoneWindow* windows() const { return reinterpret_cast<const BoneWindow*>(this + 1); }

    f32 time;
    u32 bone_count;
    u32 event_count;
    // Past 16 uncollected events the last slot holds the newest.
    u32 events[animation_max_events];
};

// Negates q when its four-component dot product with reference is negative.
void quaternion_align_sign(const Quaternion& reference, Quaternion& q);

// The row-vector matrix of rotation q (any length; the identity rotation when |q|^2 <= 1e-5) with
// translation p.
Matrix4x4 animation_root_matrix(const Quaternion& q, const Vector3& p);

// One evaluation's work for a frame, built by the player.
struct AnimationPlayerJobItem {
    f64 target_time;
    f32 length;
    u32 bone_count; // bones to sample; at most the evaluation's
    const u8* cursor;
    const u8* stream_start;
    Quaternion* rotations;
    Vector3* positions;
    AnimationEvaluation* evaluation;
    f32 jump_time;
    u8 jump;
    u8 looping;
};

struct AnimationPlayerJobResult {
    f64 time;         // reached: the target, less the length after a wrap
    const u8* cursor; // where decoding stopped
    u32 wraps;        // 0 or 1
};

// Places the evaluation (at the jump time first when the item jumps), advances it to the target
// with at most one wrap, samples the item's bones and writes the root motion into bone 0.
void evaluate_player_item(const AnimationPlayerJobItem& item, AnimationPlayerJobResult& result);

// The job "animation_player_job": argument 0 the items, argument 1 their results.
void animation_player_job(const JobDecl* slice);

} // namespace korvalin
