/*
 * Builds small clips from text, steps an evaluation through their key stream, and compares the
 * sampled positions and rotations with values worked out independently. The later tests put the
 * same evaluation into a player job item, which evaluate_player_item brings to a target time,
 * leaving the root motion in bone 0 of the pose. State carries over between steps: the evaluation
 * keeps its key windows and events, and the stream cursor must be handed on from one step to the
 * next. The last test covers the pose arrays themselves, including copies made while the allocator
 * fails.
 */
#include "animation/animation_evaluation.h"
#include "animation/pose_buffer.h"
#include "tests/animation/clip_fixture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvalin {
namespace {

using test::Clip;
using test::Evaluation;

// With the default tolerance of zero, EXPECT_NEAR accepts nothing but equal values, so callers
// pass a tolerance wherever packing or interpolation rounds.
void expect_position(const Vector3& v, f32 x, f32 y, f32 z, f32 tolerance = 0.0f) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

TEST(AnimationEvaluation, AStartedEvaluationSamplesTheInitialKeysInEitherFormat) {
    // Bone 1 has no keys at all, so its samples show the defaults: a zero position and the
    // identity rotation. Bone 2 has no rotation key, and a second position key that must not show
    // at time 0.
    const char* keys = "bones 3\nposition 0 0 1 2 3\nrotation 0 0 0 0.6 0 0.8\n"
                       "position 2 0 -4 0.5 9\nposition 2 0.5 0 0 0\n";
    // The format line is put in front of the same keys, and its character at index 8, p or r,
    // selects the tolerance below.
    for (const char* format : {"initial packed\n", "initial raw\n"}) {
        SCOPED_TRACE(format);
        Clip clip(std::string(format) + keys);
        Evaluation e(clip);
        EXPECT_EQ(e->time, 0.0f);
        EXPECT_EQ(e->event_count, 0u);
        // Quantisation moves a packed position by at most a step of 20/65534.
        f32 tolerance = format[8] == 'p' ? 2e-4f : 0.0f;
        expect_position(e->sample_position(0), 1, 2, 3, tolerance);
        expect_position(e->sample_position(1), 0, 0, 0, tolerance);
        expect_position(e->sample_position(2), -4, 0.5f, 9, tolerance);
        Quaternion q = e->sample_rotation(0);
        EXPECT_NEAR(q.y, 0.6f, 2e-3f);
        EXPECT_NEAR(q.w, 0.8f, 2e-3f);
        Quaternion identity = e->sample_rotation(1);
        EXPECT_NEAR(identity.w, 1.0f, 1e-6f);
        // Bone 2's key at 0.5 has not entered its window yet: after the start all four slots carry
        // time 0.
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(e->windows()[2].positions[k].time, 0.0f);
    }
}

// The curve through a window of four keys, in double precision, as the test reads the rules.
double hermite(const double t[4], const double p[4], double T) {
    // The curve runs from t[1] to t[2], and the outer two keys only shape the tangents. Neither d
    // nor the two spans divided by below may be zero.
    double d = t[2] - t[1];
    double s = (T - t[1]) / d;
    // Each tangent is the slope between the neighbours on either side. For T = 0.6 in the next
    // test, the times 0.25 to 1 and values 2, 1, 4, 3 give d = 0.25, s = 0.4 and both slopes 4, so
    // the result is 0.648 + 0.144 - 0.096 + 1.408 = 2.104.
    double m1 = (p[2] - p[0]) / (t[2] - t[0]);
    double m2 = (p[3] - p[1]) / (t[3] - t[1]);
    return (2 * s * s * s - 3 * s * s + 1) * p[1] + (s * s * s - 2 * s * s + s) * d * m1 +
           (s * s * s - s * s) * d * m2 + (3 * s * s - 2 * s * s * s) * p[2];
}

TEST(AnimationEvaluation, SamplesFollowTheHermiteCurveOfTheWindow) {
    // Uneven times and values, so that neither tangent is the chord's.
    const double times[] = {0, 0.25, 0.5, 0.75, 1.0};
    const double xs[] = {0, 2, 1, 4, 3};
    Clip clip("keys raw\nlength 1\nposition 0 0 0 0 0\nposition 0 0.25 2 0 0\n"
              "position 0 0.5 1 0 0\nposition 0 0.75 4 0 0\nposition 0 1 3 0 0\n");
    struct Case {
        f32 T;
        u32 first; // the key that is k0 of the window
        bool late; // the segment from k2 to k3
    };
    // At 0.6 the window holds keys 1 to 4 (key 4 was due at key 2's time, 0.5); 0.6 lies before
    // k2, 0.8 after it.
    for (Case c : {Case{0.6f, 1, false}, Case{0.8f, 1, true}, Case{0.3f, 0, false}}) {
        // Every case starts a new evaluation, because 0.3 comes after 0.8 in the list and advance
        // reads the stream forwards.
        Evaluation e(clip);
        e.advance(c.T);
        const PositionKey* window = e->windows()[0].positions;
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(window[k].time, f32(times[c.first + k])) << c.T;
        double t[4], p[4];
        u32 picks[4] = {0, 1, 2, 3};
        // In the late segment the window has no key after k3, so k3 stands in for it: picks
        // becomes 1, 2, 3, 3. At 0.8 that means the times 0.5, 0.75, 1, 1, and the end tangent
        // falls back to the chord's slope, (3 - 4) / 0.25 = -4.
        if (c.late) {
            picks[0] = 1;
            picks[1] = 2;
            picks[2] = 3;
        }
        for (u32 i = 0; i < 4; ++i) {
            t[i] = times[c.first + picks[i]];
            p[i] = xs[c.first + picks[i]];
        }
        EXPECT_NEAR(e->sample_position(0).x, hermite(t, p, c.T), 1e-5) << c.T;
    }
}

TEST(AnimationEvaluation, AFlippedRotationIsAlignedAndInterpolatedTheShortWay) {
    // The second key is the first turned 45 degrees about z, stored negated.
    Clip clip("keys raw\nlength 1\nrotation 0 0 0 0 0 1\nrotation 0 0.5 0 0 -0.38268343 "
              "-0.92387953\n");
    Evaluation e(clip);
    e.advance(0.25f);
    // Slot 3 holds the newest key. Its sign must already be turned to match the key before it,
    // since q and -q are the same rotation but blend differently.
    const RotationKey& newest = e->windows()[0].rotations[3];
    EXPECT_NEAR(newest.value[2], 0.38268343f, 1e-7f);
    EXPECT_NEAR(newest.value[3], 0.92387953f, 1e-7f);
    // Both outer keys repeat their neighbours, so the tangents are equal and cancel halfway. That
    // leaves hz = 0.1913 and hw = 0.9619, which are divided by their length, 0.9808, because a
    // blend of unit quaternions is shorter than one.
    double t[4] = {0, 0, 0.5, 0.5};
    double z[4] = {0, 0, 0.38268343, 0.38268343};
    double w[4] = {1, 1, 0.92387953, 0.92387953};
    double hz = hermite(t, z, 0.25), hw = hermite(t, w, 0.25);
    double length = std::sqrt(hz * hz + hw * hw);
    Quaternion q = e->sample_rotation(0);
    EXPECT_NEAR(q.z, hz / length, 1e-6);
    EXPECT_NEAR(q.w, hw / length, 1e-6);
    // Without the alignment, z would come out near -0.98 instead of 0.195.
    EXPECT_GT(q.z, 0.19f); // about 22.5 degrees, not the long way round
}

TEST(AnimationEvaluation, DecodingStopsAtTheEndRecordAndSamplingClampsThere) {
    Clip clip("length 1\nposition 0 0 0 0 0\nposition 0 0.5 1 0 0\nposition 0 1 2 0 0\n"
              "rotation 0 0 0 0 0 1\nrotation 0 1 0 0 1 0\n");
    Evaluation e(clip);
    e.advance(5.0f);
    EXPECT_EQ(clip_u16(e.cursor), 3u);
    // The end record is the last two bytes of the clip, and the cursor rests on it instead of
    // moving past.
    EXPECT_EQ(e.cursor, reinterpret_cast<const u8*>(clip.storage.get()) + clip.bytes.size() - 2);
    expect_position(e->sample_position(0), 2, 0, 0, 2e-4f);
    EXPECT_NEAR(e->sample_rotation(0).z, 1.0f, 1e-6f);
    // Advancing again from the end record must leave the cursor there; a step beyond it would read
    // outside the clip.
    e.advance(7.0f);
    EXPECT_EQ(clip_u16(e.cursor), 3u);
}

TEST(AnimationEvaluation, PastSixteenEventsTheLastSlotHoldsTheNewest) {
    std::string text = "length 1\n";
    // Counting from 10 keeps two digits after the point, so the times run evenly from 0.10 to
    // 0.29.
    for (u32 i = 0; i < 20; ++i)
        text += "event 0." + std::to_string(10 + i) + " e" + std::to_string(i) + "\n";
    Clip clip(text);
    Evaluation e(clip);
    e.advance(0.15f); // events 0 to 5
    EXPECT_EQ(e->event_count, 6u);
    // The remaining fourteen events meet ten free slots. Slots 0 to 14 keep e0 to e14, while the
    // last slot is overwritten until it holds e19, so e15 to e18 are lost.
    e.advance(1.0f);
    ASSERT_EQ(e->event_count, 16u);
    for (u32 i = 0; i < 15; ++i)
        EXPECT_EQ(e->events[i], data_writer::id32_of("e" + std::to_string(i)));
    EXPECT_EQ(e->events[15], data_writer::id32_of("e19"));
    // A restart keeps what was not collected.
    e.cursor = e->start(clip.stream());
    EXPECT_EQ(e->event_count, 16u);
}

// Records due at one time give the same windows whichever comes first in the stream.
TEST(AnimationEvaluation, RecordsDueAtOneTimeDecodeInEitherOrder) {
    // Each key at 0.4 is the second of its track and is due at 0, as the event is, so advance(0)
    // takes all three records and both cursors reach the end record.
    const char* bone0 = "position 0 0.4 1 0 0 raw\n";
    const char* bone1 = "rotation 1 0.4 0 1 0 0\n";
    const char* event = "event 0 go\n";
    std::string head = "bones 2\nlength 1\nposition 0 0 0 0 0\nrotation 1 0 0 0 0 1\n";
    Clip first(head + bone0 + bone1 + event);
    Clip second(head + event + bone1 + bone0);
    // Equal bytes would mean that the two clips hold the records in one order, and the comparison
    // below would prove nothing.
    ASSERT_NE(first.bytes, second.bytes);
    Evaluation a(first), b(second);
    a.advance(0.0f);
    b.advance(0.0f);
    ASSERT_EQ(clip_u16(a.cursor), 3u);
    ASSERT_EQ(clip_u16(b.cursor), 3u);
    // This compares the evaluation and the two bone windows that follow it in memory bit by bit,
    // so even a zero of the other sign would fail.
    EXPECT_EQ(std::memcmp(a.evaluation, b.evaluation,
                          sizeof(AnimationEvaluation) + 2 * sizeof(BoneWindow)),
              0);
    EXPECT_EQ(a->event_count, 1u);
    a.advance(0.2f);
    b.advance(0.2f);
    EXPECT_EQ(a->sample_position(0).x, b->sample_position(0).x);
    EXPECT_EQ(a->sample_rotation(1).x, b->sample_rotation(1).x);
}

// A looping item's run: the evaluation, its pose arrays and the last result.
struct Item {
    // The pose is sized from e, so e must be declared before it. The item points into e, the pose
    // and the clip's stream, and all of them must outlive its runs.
    Item(const Clip& clip, bool looping) : e(clip), pose(default_allocator(), e->bone_count) {
        item = {0.0,
                clip.resource().length,
                e->bone_count,
                e.cursor,
                clip.stream(),
                pose.rotations,
                pose.positions,
                e.evaluation,
                0.0f,
                0,
                u8(looping)};
    }
    // Runs one frame to an absolute target time. The returned cursor is stored for the next frame,
    // which would otherwise decode records that the windows already hold.
    AnimationPlayerJobResult run(f64 target, bool jump = false, f32 jump_time = 0.0f) {
        item.target_time = target;
        item.jump = jump;
        item.jump_time = jump_time;
        AnimationPlayerJobResult result{};
        evaluate_player_item(item, result);
        item.cursor = result.cursor;
        return result;
    }
    Evaluation e;
    PoseBuffer pose;
    AnimationPlayerJobItem item;
};

// Bone 0 moves along x at one unit a second: its output is the motion since the last time.
const char* const straight_walk =
    "keys raw\nlength 1\nposition 0 0 0 0 0\nposition 0 0.25 0.25 0 0\n"
    "position 0 0.5 0.5 0 0\nposition 0 0.75 0.75 0 0\n"
    "position 0 1 1 0 0\n";

TEST(AnimationPlayerItem, ALoopingItemWrapsOncePerFrame) {
    Clip clip(straight_walk);
    Item item(clip, true);
    // One wrap takes off one length, however far the target lies past the end: 2.5 becomes 1.5 and
    // not 0.5.
    AnimationPlayerJobResult result = item.run(2.5);
    EXPECT_EQ(result.time, 1.5);
    EXPECT_EQ(result.wraps, 1u);
    // Still past the end: the next frame wraps again.
    result = item.run(result.time + 0.0);
    EXPECT_EQ(result.time, 0.5);
    EXPECT_EQ(result.wraps, 1u);
    result = item.run(0.75);
    EXPECT_EQ(result.wraps, 0u);
    EXPECT_NEAR(item.pose.positions[0].x, 0.25f, 1e-6f);

    // Without looping the clock runs on to 2.5 while sampling stays at the last key, so the motion
    // is the whole walk, 1.
    Item plain(clip, false);
    result = plain.run(2.5);
    EXPECT_EQ(result.time, 2.5);
    EXPECT_EQ(result.wraps, 0u);
    EXPECT_NEAR(plain.pose.positions[0].x, 1.0f, 1e-6f);
}

TEST(AnimationPlayerItem, AJumpBackRestartsBeforeTheRootMotionIsTaken) {
    Clip clip(straight_walk);
    Item item(clip, false);
    // This leaves the evaluation past both the jump time and the target. Had the jump not
    // restarted it, the motion would be 0.3 - 0.8 = -0.5.
    item.run(0.8);
    EXPECT_EQ(item.e->time, 0.8f);
    AnimationPlayerJobResult result = item.run(0.3, true, 0.2f);
    EXPECT_EQ(result.time, 0.3);
    // Motion from the jump time to the target, not from 0.8.
    expect_position(item.pose.positions[0], 0.1f, 0, 0, 1e-6f);
    EXPECT_NEAR(std::fabs(item.pose.rotations[0].w), 1.0f, 1e-6f); // either sign of no turn
}

// Row-vector rigid transforms in double precision: a turn of angle about z, then a translation.
struct Rigid {
    double angle, x, y;
    // Applies this transform first and b second: the translation is turned by b's angle and then
    // moved by b's. For example, (0, 1, 0) then a quarter turn gives x = 0, y = 1.
    Rigid then(const Rigid& b) const {
        double c = std::cos(b.angle), s = std::sin(b.angle);
        return {angle + b.angle, x * c - y * s + b.x, x * s + y * c + b.y};
    }
    // Undoes the translation in the turned-back frame, so that r.then(r.inverse()) is the
    // identity.
    Rigid inverse() const {
        double c = std::cos(-angle), s = std::sin(-angle);
        return {-angle, -(x * c - y * s), -(x * s + y * c)};
    }
};

TEST(AnimationPlayerItem, BoneZeroCarriesTheRootMotionAcrossTheLoop) {
    // Keys at the times sampled, so that each sampled root is a key exactly.
    const double a0 = 0.0, a1 = 0.3, a2 = 1.1, a3 = 1.4;
    auto rotation = [](double angle) {
        // A turn about z has the quaternion z = sin(angle / 2), w = cos(angle / 2). std::to_string
        // prints six decimals, an error far below the tolerances used here.
        return std::to_string(std::sin(angle / 2)) + " " + std::to_string(std::cos(angle / 2));
    };
    Clip clip("keys raw\nlength 1\nposition 0 0 1 0 0\nposition 0 0.2 2 1 0\n"
              "position 0 0.9 3 -1 0\nposition 0 1 4 0 0\n"
              "rotation 0 0 0 0 " +
              rotation(a0) + "\nrotation 0 0.2 0 0 " + rotation(a1) + "\nrotation 0 0.9 0 0 " +
              rotation(a2) + "\nrotation 0 1 0 0 " + rotation(a3) + "\n");
    Item item(clip, true);
    item.run(0.9);
    AnimationPlayerJobResult result = item.run(1.2);
    EXPECT_EQ(result.wraps, 1u);
    EXPECT_NEAR(result.time, 0.2, 1e-12);
    // A = (R_end x inverse(R_0.9)) x (R_0.2 x inverse(R_0)): the motion to the end, then from
    // the start on.
    Rigid at_start{a0, 1, 0}, at_02{a1, 2, 1}, at_09{a2, 3, -1}, at_end{a3, 4, 0};
    // The order matters because turns and translations do not commute. The angles simply add up:
    // (1.4 - 1.1) + (0.3 - 0) = 0.6.
    Rigid motion = at_end.then(at_09.inverse()).then(at_02.then(at_start.inverse()));
    expect_position(item.pose.positions[0], f32(motion.x), f32(motion.y), 0, 1e-4f);
    Quaternion q = item.pose.rotations[0];
    // The dot product with the expected quaternion is 1 or -1 when both describe the same turn,
    // hence the absolute value.
    double dot = q.z * std::sin(motion.angle / 2) + q.w * std::cos(motion.angle / 2);
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-5);
    EXPECT_NEAR(q.x, 0.0f, 1e-5f);
    EXPECT_NEAR(q.y, 0.0f, 1e-5f);
}

TEST(PoseBuffer, ANewPoseIsTheIdentityAndCopiesGrowOnlyWhenTheyMust) {
    // Declared outside the block, so that the buffers are destroyed before the live blocks are
    // counted.
    test::TestAllocator allocator;
    {
        PoseBuffer pose(allocator, 3);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(pose.rotations[i].w, 1.0f);
            EXPECT_EQ(pose.rotations[i].x + pose.rotations[i].y + pose.rotations[i].z, 0.0f);
            expect_position(pose.positions[i], 0, 0, 0);
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pose.positions) % 16, 0u);
        // 48 bytes are 16 for each of the three positions, more than the 36 that nine floats need.
        EXPECT_EQ(allocator.allocated_size(pose.positions) >= 48, true);

        PoseBuffer two(allocator, 2), five(allocator, 5);
        two.positions[1] = {7, 8, 9};
        Quaternion* kept = five.rotations;
        // A copy that fits reuses the arrays: the count drops to 2, while the capacity and the
        // pointer stay.
        ASSERT_TRUE(five.copy_from(two));
        EXPECT_EQ(five.count, 2u);
        EXPECT_EQ(five.capacity, 5u);
        EXPECT_EQ(five.rotations, kept);
        expect_position(five.positions[1], 7, 8, 9);

        PoseBuffer small(allocator, 2);
        PoseBuffer large(allocator, 5);
        // Index 4 lies beyond the small buffer's first capacity, so the value can arrive only if
        // the arrays have grown.
        large.positions[4] = {1, 2, 3};
        ASSERT_TRUE(small.copy_from(large));
        EXPECT_EQ(small.count, 5u);
        EXPECT_EQ(small.capacity, 5u);
        expect_position(small.positions[4], 1, 2, 3);

        PoseBuffer starved(allocator, 1);
        // From here allocations fail. A copy that has to grow must report it and leave the old
        // count, and a new buffer ends up with no bones.
        allocator.fail = true;
        EXPECT_FALSE(starved.copy_from(large));
        EXPECT_EQ(starved.count, 1u);
        PoseBuffer none(allocator, 4);
        EXPECT_EQ(none.count, 0u);
        allocator.fail = false;
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
