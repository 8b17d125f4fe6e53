/*
 * Evaluates story curves over small hand-made key arrays and compares the results with values
 * worked out by hand. A curve only points at its keys, while the StoryValue passed to evaluate
 * receives the result and keeps the cursor, the key segment found last. Reusing one StoryValue
 * over several times therefore tests the cursor, and a fresh one tests a single evaluation.
 */
#include "world/story_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace korvalin {
namespace {

struct CurveCase {
    const char* name;
    u32 interpolation;
    u32 values;
    // What happens before the first and after the last key, as the cases use it: 0 holds, 1
    // extrapolates, 2 repeats, 3 repeats with an offset, 4 mirrors every other repetition.
    u32 pre, post;
    std::vector<f32> keys;
    f32 x;
    f32 expected;
};

f32 evaluate(const CurveCase& c, StoryValue& value) {
    // Keys lie flat, each a time followed by its values: eight numbers with 3 values per key make
    // 8 / 4 = 2 keys.
    u32 n = u32(c.keys.size() / (1 + c.values));
    StoryCurve curve{{c.interpolation, n, c.values, c.pre, c.post}, c.keys.data()};
    curve.evaluate(c.x, value);
    return value.value[0];
}

TEST(StoryCurve, ScalarCurvesInsideAndOutsideTheirKeys) {
    // Rises from 0 to 10 over one unit of time. At 2.5, repeating gives 5, and repeating with
    // offset adds 10 for each of two full rounds, 25. Mirrored, 1.25 reads the ramp at 0.75, which
    // is 7.5.
    const std::vector<f32> ramp = {0, 0, 1, 10};
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const CurveCase cases[] = {
        {"one key before", story_linear, 1, 1, 1, {2, 7}, -5, 7},
        {"one key after", story_linear, 1, 3, 3, {2, 7}, 9, 7},
        {"inside", story_linear, 1, 0, 0, ramp, 0.25f, 2.5f},
        {"at the last key", story_linear, 1, 0, 1, ramp, 1, 10},
        {"hold after", story_linear, 1, 0, 0, ramp, 4, 10},
        {"extrapolate after", story_linear, 1, 0, 1, ramp, 3, 30},
        {"extrapolate before", story_linear, 1, 1, 0, ramp, -1, -10},
        {"repeat", story_linear, 1, 0, 2, ramp, 2.5f, 5},
        {"repeat with offset", story_linear, 1, 0, 3, ramp, 2.5f, 25},
        {"repeat with offset before", story_linear, 1, 3, 0, ramp, -0.5f, -5},
        {"mirrored on odd repetitions", story_linear, 1, 0, 4, ramp, 1.25f, 7.5f},
        {"plain on even repetitions", story_linear, 1, 0, 4, ramp, 2.25f, 2.5f},
        {"a time that is not a number holds the first key", story_linear, 1, 2, 2, ramp, nan, 0},
        {"a huge time still folds into the keys", story_linear, 1, 0, 2, ramp, 3e30f, 0},
        // Hermite keys: time, value, in-tangent, out-tangent.
        {"Hermite, flat tangents, halfway", story_hermite, 3, 0, 0, {0, 0, 0, 0, 2, 4, 0, 0}, 1, 2},
        {"Hermite step holds",
         story_hermite,
         3,
         0,
         0,
         {0, 1, 0, 5, 1, 9, story_step_tangent, 0},
         0.9f,
         1},
        {"Hermite extrapolates by its out-tangent",
         story_hermite,
         3,
         0,
         1,
         {0, 0, 0, 0, 1, 1, 0, 2},
         3,
         5},
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE(c.name);
        StoryValue value{};
        EXPECT_NEAR(evaluate(c, value), c.expected, 1e-4f);
    }
}

TEST(StoryCurve, TheCursorFollowsTheTimeBothWays) {
    std::vector<f32> keys;
    for (int i = 0; i <= 10; ++i)
        keys.insert(keys.end(), {f32(i), f32(i * i)});
    StoryCurve curve{{story_linear, 11, 1, 0, 0}, keys.data()};
    StoryValue value{};
    for (f32 x : {0.5f, 3.5f, 9.5f, 10.0f, 1.5f}) {
        curve.evaluate(x, value);
        // The last key starts no segment, so at 10 the cursor stays at 9. Squares k*k and
        // (k+1)*(k+1) differ by 2k + 1: at 3.5 the line gives 9 + 0.5 * 7 = 12.5.
        i32 k = i32(x >= 10 ? 9 : x);
        EXPECT_EQ(value.cursor, k) << x;
        EXPECT_FLOAT_EQ(value.value[0], f32(k * k) + (x - k) * f32(2 * k + 1)) << x;
    }
}

TEST(StoryCurve, QuaternionsBlendOnTheNearHemisphere) {
    // q and -q are one rotation: the blend stays on it instead of passing through zero.
    const f32 s = std::sqrt(0.5f);
    // Two keys, each a time and x, y, z, w; plain averaging of the two would give a zero
    // quaternion.
    std::vector<f32> keys = {0, 0, 0, s, s, 1, 0, 0, -s, -s};
    StoryCurve curve{{story_quaternion, 2, 4, 0, 0}, keys.data()};
    StoryValue value{};
    curve.evaluate(0.5f, value);
    f32 length = std::sqrt(value.value[0] * value.value[0] + value.value[1] * value.value[1] +
                           value.value[2] * value.value[2] + value.value[3] * value.value[3]);
    EXPECT_NEAR(length, 1.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(value.value[2]), s, 1e-5f);
    EXPECT_NEAR(std::fabs(value.value[3]), s, 1e-5f);

    // Held outside the keys, all four values.
    curve.evaluate(5.0f, value);
    // A held key comes back with its own sign, not turned to the near hemisphere.
    EXPECT_EQ(value.value[2], -s);
    EXPECT_EQ(value.value[3], -s);
}

} // namespace
} // namespace korvalin
