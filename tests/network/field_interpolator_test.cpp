/*
 * Steps a FieldInterpolator over raw object storage and checks when each kind of field glides,
 * snaps or waits. The config text fixes ranges and snap thresholds, set_target hands over a value
 * with its due time, and step writes into the storage for a given time and frame length, returning
 * true once no target is outstanding. Each step starts from what the one before left in the
 * storage, so the order of calls within a test matters.
 */
#include "network/field_interpolator.h"

#include "foundation/math/matrix.h"
#include "tests/network/network_config_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

// The thresholds are picked against the values the tests use. The 3.2 of turn is above pi, the
// largest angle between two rotations, so that field can't snap.
const char* const object_text = R"(
type glide float bits=16 min=-100 max=100 interpolated snap_threshold=5
type eager bool interpolated snap_threshold=0.5
type patient bool interpolated snap_threshold=1
type count int bits=8 min=0 interpolated snap_threshold=100
type place vector3 bits=16 min=-100 max=100 interpolated snap_threshold=50
type turn quaternion bits=32 interpolated snap_threshold=3.2
type plain float bits=8 min=0 max=1
type text uint64 interpolated
object mover
field glide glide
field eager eager
field patient patient
field count count
field place place
field turn turn
field plain plain
field text text
object still
field plain plain
)";

// The values serve as field indices, so they have to follow the order of the field lines under
// mover, from glide at 0 to text at 7.
enum Field : u32 { glide, eager, patient, count, place, turn, plain, text };

// The order of the members matters: object refers into config, and interpolator is built from
// config, object and allocator, so it comes after them and is destroyed before them. Each test
// gets a new fixture, so storage starts at zero.
class FieldInterpolatorTest : public testing::Test {
protected:
    template <class T> T get(u32 i) const {
        T value;
        std::memcpy(&value, storage + object.field_offset(i), sizeof value);
        return value;
    }
    template <class T> void put(u32 i, const T& value) {
        std::memcpy(storage + object.field_offset(i), &value, sizeof value);
    }

    LoadedConfig config{object_text};
    const GameObjectType& object = config.object("mover");
    TestAllocator allocator;
    FieldInterpolator interpolator{*config, object, allocator};
    u8 storage[128] = {};
};

TEST_F(FieldInterpolatorTest, TargetsArePackedPerKindAndOnlyForInterpolatedFields) {
    ASSERT_TRUE(interpolator.valid());
    // The four 4-byte fields (glide, eager, patient, count) take 12 bytes each, the vector 20 and
    // the quaternion 24. In each case that is the value's size plus 8, and 92 bytes in all.
    EXPECT_EQ(interpolator.target_block_size(), 12u * 4 + 20 + 24);
    EXPECT_NE(interpolator.target_value(turn), nullptr);
    EXPECT_EQ(interpolator.target_value(plain), nullptr) << "not interpolated";
    EXPECT_EQ(interpolator.target_value(text), nullptr) << "a kind that takes no part";

    // A second allocator, so that live_blocks counts just this interpolator's blocks, read after
    // the inner scope has destroyed it.
    TestAllocator other;
    {
        FieldInterpolator still(*config, config.object("still"), other);
        EXPECT_EQ(still.target_block_size(), 0u);
        u8 bytes[4] = {};
        EXPECT_TRUE(still.step(bytes, 0.0f, 0.1f)) << "nothing to wait for";
    }
    EXPECT_EQ(other.live_blocks, 0u);
}

TEST_F(FieldInterpolatorTest, AFloatGlidesAndSnapsOnALargeJump) {
    f32 two = 2.0f, ten = 10.0f;
    interpolator.set_target(glide, 1.0f, &two);
    // With 0.1 s left and a frame of 0.02 s the step covers 0.02 / 0.12 of the 2, about 0.33.
    EXPECT_FALSE(interpolator.step(storage, 0.9f, 0.02f));
    EXPECT_GT(get<f32>(glide), 0.0f);
    EXPECT_LT(get<f32>(glide), 2.0f) << "a jump of 2 from 0 glides";

    interpolator.set_target(glide, 5.0f, &ten);
    interpolator.step(storage, 1.0f, 0.02f);
    EXPECT_EQ(get<f32>(glide), 10.0f) << "a jump of 8 snaps";
}

TEST_F(FieldInterpolatorTest, EachFrameCoversItsShareOfTheTimeLeft) {
    f32 three = 3.0f;
    interpolator.set_target(glide, 1.1f, &three);
    // 0.1 s left and a frame of 0.02 s: 0.02 / 0.12 of the way.
    interpolator.step(storage, 1.0f, 0.02f);
    EXPECT_FLOAT_EQ(get<f32>(glide), 0.5f);
    // Frames of equal length move it linearly to the target at the target time.
    f32 now = 1.0f;
    // Frame 0 has 0.08 s left, so it covers 0.02 / 0.10 of the remaining 2.5 and goes from 0.5 to
    // 1.0. The tolerance takes up the rounding of the repeated sum in now.
    for (int frame = 0; frame < 4; ++frame) {
        now += 0.02f;
        interpolator.step(storage, now, 0.02f);
        EXPECT_NEAR(get<f32>(glide), 0.5f * (frame + 2), 1e-3f);
    }
    EXPECT_TRUE(interpolator.step(storage, 1.1f, 0.02f));
    EXPECT_EQ(get<f32>(glide), 3.0f) << "exactly the target at the target time";
}

TEST_F(FieldInterpolatorTest, ArrivalIsExactAndReportedOnlyWhenAllArrived) {
    f32 target = 3.3f;
    Vector3 place_target{1, 2, 3};
    interpolator.set_target(glide, 2.0f, &target);
    interpolator.set_target(place, 3.0f, &place_target);
    EXPECT_FALSE(interpolator.step(storage, 2.0f, 0.1f)) << "the vector is still on its way";
    EXPECT_EQ(get<f32>(glide), 3.3f);
    EXPECT_TRUE(interpolator.step(storage, 3.5f, 0.1f));
    Vector3 v = get<Vector3>(place);
    EXPECT_EQ(v.z, 3.0f);
}

TEST_F(FieldInterpolatorTest, BooleansSnapOrWaitAndIntegersNeverBlend) {
    u32 yes = 1;
    i32 fifty = 50;
    interpolator.set_target(eager, 10.0f, &yes);
    interpolator.set_target(patient, 10.0f, &yes);
    interpolator.set_target(count, 10.0f, &fifty);
    interpolator.step(storage, 1.0f, 0.1f);
    EXPECT_EQ(get<u32>(eager), 1u) << "a change of 1 beyond a threshold of 0.5 snaps";
    EXPECT_EQ(get<u32>(patient), 0u) << "a threshold of 1 waits for the target time";
    EXPECT_EQ(get<i32>(count), 0);
    interpolator.step(storage, 9.9f, 0.1f);
    EXPECT_EQ(get<i32>(count), 0) << "no blend before the time";
    interpolator.step(storage, 10.0f, 0.1f);
    EXPECT_EQ(get<u32>(patient), 1u);
    EXPECT_EQ(get<i32>(count), 50);
}

TEST_F(FieldInterpolatorTest, AQuaternionBlendsFromItsNearerSign) {
    // The stored -identity and a target near the identity: the blend starts from +identity, the
    // same rotation, so it goes the short way, and stays unit length.
    Quaternion to{0, std::sin(0.1f), 0, std::cos(0.1f)};
    put(turn, Quaternion{0, 0, 0, -1});
    interpolator.set_target(turn, 1.0f, &to);
    // Half a second is left and the frame is as long, so the blend goes 0.5 / 1.0 of the way. That
    // puts y near sin(0.05), about 0.05, where to.y is about 0.0998.
    interpolator.step(storage, 0.5f, 0.5f);
    Quaternion q = get<Quaternion>(turn);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f);
    EXPECT_GT(q.w, 0.99f);
    EXPECT_GT(q.y, 0.0f);
    EXPECT_LT(q.y, to.y);
}

TEST_F(FieldInterpolatorTest, TargetsArriveOnTimeHoweverLongTheSessionRan) {
    struct Case {
        f64 start_days;
        f64 rate; // frames a second
    };
    const Case cases[] = {{0, 60}, {0, 144}, {1, 60},  {1, 144},
                          {7, 60}, {7, 144}, {30, 60}, {30, 144}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.start_days << " days at " << test.rate << " Hz");
        FieldInterpolator fresh(*config, object, allocator);
        std::memset(storage, 0, sizeof storage);
        // Time is kept in f64: at 30 days, 2592000 s, neighbouring f32 values lie 0.25 s apart,
        // more than the 0.1 s to the target.
        f64 now = test.start_days * 86400.0, frame = 1.0 / test.rate;
        // Two rounds of targets 0.1 s ahead, 100 s apart; in the second a target far in the past
        // (a long-stalled link) comes among them, and the others keep their time.
        for (u32 round = 0; round < 2; ++round) {
            f32 glide_from = get<f32>(glide), glide_to = 10.0f * f32(round + 1);
            i32 count_from = get<i32>(count);
            i32 count_to = 5 + i32(round);
            // Round 0 sends 1 over a stored 0 and round 1 sends 0 over that 1, so until arrival
            // the stored boolean equals round.
            u32 patient_to = 1 - round;
            f64 due = now + 0.1;
            fresh.set_target(glide, due, &glide_to);
            fresh.set_target(count, due, &count_to);
            fresh.set_target(patient, due, &patient_to);
            if (round == 1)
                fresh.set_target(eager, now - 100.0, &patient_to);
            f64 start = now;
            bool arrived = false;
            // The limit of one second ends the loop if a target never arrives, and the assertion
            // after it then fails.
            while (!arrived && now - start < 1.0) {
                now += frame;
                arrived = fresh.step(storage, now, f32(frame));
                if (!arrived) {
                    EXPECT_EQ(get<i32>(count), count_from) << "an integer waits";
                    EXPECT_EQ(get<u32>(patient), round) << "so does a boolean";
                    EXPECT_NE(get<f32>(glide), glide_from) << "a float glides";
                }
            }
            ASSERT_TRUE(arrived);
            // At 144 Hz, 14 frames last 0.0972 s and 15 last 0.1042 s, so only the fifteenth lies
            // within both bounds.
            EXPECT_GE(now - start, 0.1 - 1e-6) << "not before its time";
            EXPECT_LT(now - start, 0.1 + frame);
            EXPECT_EQ(get<f32>(glide), glide_to);
            EXPECT_EQ(get<i32>(count), count_to);
            EXPECT_EQ(get<u32>(patient), patient_to);
            now += 100.0;
        }
    }
}

TEST(FieldInterpolatorQuaternionTest, SnapsOnTheAngleOfTheRelativeRotation) {
    const f32 quarter = 0.70710678f;
    struct Case {
        const char* what;
        const char* threshold;
        Quaternion to;
        bool snaps;
    };
    // The y and w parts are the sine and cosine of half the angle: 0.1 stands for a turn of 0.2,
    // and quarter for one of pi / 2, about 1.571, which lies between 1.5 and 1.6.
    const Case cases[] = {
        {"a turn of 0.2 under 0.25", "0.25", {0, std::sin(0.1f), 0, std::cos(0.1f)}, false},
        {"the same turn as -q", "0.25", {0, -std::sin(0.1f), 0, -std::cos(0.1f)}, false},
        {"a turn of 0.2 past 0.15", "0.15", {0, std::sin(0.1f), 0, std::cos(0.1f)}, true},
        {"a quarter turn under 1.6", "1.6", {0, quarter, 0, quarter}, false},
        {"a quarter turn past 1.5", "1.5", {0, quarter, 0, quarter}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedConfig config(std::string("type turn quaternion bits=32 interpolated "
                                        "snap_threshold=") +
                            c.threshold + "\nobject o\nfield turn turn\n");
        TestAllocator allocator;
        FieldInterpolator interpolator(*config, config.object("o"), allocator);
        Quaternion identity{0, 0, 0, 1}, stored;
        u8 storage[16] = {};
        // Zeroed storage is no rotation, so a target that is due at once first puts the identity
        // there as the start of the turn.
        interpolator.set_target(0, 0.0f, &identity);
        interpolator.step(storage, 0.0f, 0.1f);
        interpolator.set_target(0, 10.0f, &c.to);
        // With 9 s left, a frame of 0.1 s blends 0.1 / 9.1 of the way, so the bytes equal the
        // target only after a snap.
        interpolator.step(storage, 1.0f, 0.1f);
        std::memcpy(&stored, storage, 16);
        EXPECT_EQ(std::memcmp(&stored, &c.to, 16) == 0, c.snaps);
    }
}

} // namespace
} // namespace korvalin::test
