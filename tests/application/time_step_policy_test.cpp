/*
 * Feeds made-up frame times to a policy that turns them into the steps a game advances by, and
 * checks smoothing, clamping, fixed steps, jumps and debt. A policy carries state from one step to
 * the next, so each test makes its own and the order of its calls matters: settings first, then
 * frames. Most tests switch smoothing off to see one rule alone.
 */
#include "application/time_step_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvalin {
namespace {

// Takes the policy by reference, so its history and debt carry on into the caller's next steps.
std::vector<f32> run(TimeStepPolicy& policy, f32 measured, int frames) {
    std::vector<f32> steps;
    for (int i = 0; i < frames; ++i)
        steps.push_back(policy.step(measured));
    return steps;
}

TEST(TimeStepPolicy, SteadyFramesStaySteady) {
    TimeStepPolicy policy;
    for (f32 step : run(policy, 1.0f / 60, 30))
        EXPECT_NEAR(step, 1.0f / 60, 1e-6f);
    EXPECT_EQ(policy.fixed_step_count, 1u);
}

TEST(TimeStepPolicy, OneHitchIsDroppedAsAnOutlier) {
    TimeStepPolicy policy;
    // Eleven steady frames give the average enough samples to drop the hitch, which comes twelfth.
    run(policy, 1.0f / 60, 11);
    EXPECT_NEAR(policy.step(0.5f), 1.0f / 60, 1e-6f);
    EXPECT_EQ(policy.history[1], 0.2f); // clamped before it entered the history
    EXPECT_NEAR(policy.step(1.0f / 60), 1.0f / 60, 1e-6f);
}

TEST(TimeStepPolicy, WithoutSmoothingTheStepIsTheClampedMeasurement) {
    struct Case {
        f32 measured, step;
    };
    // The clamp runs from 0 to 0.2, and a measurement that is not a number counts as 0.
    for (Case c : {Case{0.01f, 0.01f}, Case{0.5f, 0.2f}, Case{-1.0f, 0.0f}, Case{NAN, 0.0f}}) {
        TimeStepPolicy policy;
        policy.set_no_smoothing();
        EXPECT_EQ(policy.step(c.measured), c.step) << c.measured;
    }
}

TEST(TimeStepPolicy, FixedStepsQuantise) {
    struct Case {
        f32 frame;
        f32 average_steps_per_frame;
    };
    // At 60 steps a second a 1/120 frame owes half a step, so frames get none or one.
    for (Case c : {Case{1.0f / 60, 1.0f}, Case{1.0f / 30, 2.0f}, Case{1.0f / 120, 0.5f}}) {
        TimeStepPolicy policy;
        policy.set_no_smoothing();
        policy.set_fixed(60);
        u32 steps = 0;
        f32 time = 0;
        for (int i = 0; i < 120; ++i) {
            time += policy.step(c.frame);
            steps += policy.fixed_step_count;
            EXPECT_GE(policy.fixed_step_fraction, 0.0f);
            EXPECT_LE(policy.fixed_step_fraction, 1.0f);
            EXPECT_NEAR(policy.last_step, policy.fixed_step_count / 60.0f, 1e-6f);
        }
        EXPECT_NEAR(f32(steps) / 120, c.average_steps_per_frame, 0.02f) << c.frame;
        // Time short of a whole fixed step may still be held back, hence a tolerance of one step.
        EXPECT_NEAR(time, 120 * c.frame, 1.0f / 60 + 1e-4f);
    }
}

TEST(TimeStepPolicy, JumpIsOneOffAndNotDebt) {
    TimeStepPolicy policy;
    policy.set_no_smoothing();
    policy.set_debt_payback(10);
    // The 5 seconds pass the 0.2 clamp untouched and are gone by the next frame.
    policy.add_jump(5.0f);
    EXPECT_NEAR(policy.step(0.1f), 5.1f, 1e-6f);
    EXPECT_NEAR(policy.step(0.1f), 0.1f, 1e-6f);
    EXPECT_EQ(policy.debt, 0.0f);
}

TEST(TimeStepPolicy, DebtIsPaidBackWhenFramesShorten) {
    TimeStepPolicy policy;
    policy.set_no_smoothing();
    policy.set_external_step_range(0, 1);
    policy.set_debt_payback(10);
    // Each 0.3 frame is cut to 0.2 and leaves 0.1 owed, so five frames owe 0.5.
    for (f32 step : run(policy, 0.3f, 5))
        EXPECT_EQ(step, 0.2f);
    EXPECT_NEAR(policy.debt, 0.5f, 1e-5f);
    f32 given = 0;
    for (f32 step : run(policy, 0.05f, 200))
        given += step;
    EXPECT_NEAR(policy.debt, 0.0f, 1e-4f);
    // The short frames sum to 10 seconds and the repaid debt adds 0.5, giving 10.5.
    EXPECT_NEAR(given, 200 * 0.05f + 0.5f, 1e-3f);
}

TEST(TimeStepPolicy, ClearHistoryRestartsAveragingWithoutEasing) {
    TimeStepPolicy policy;
    run(policy, 1.0f / 60, 20);
    policy.reset();
    EXPECT_EQ(policy.step(0.1f), 0.1f); // not eased: previous step is 0
    EXPECT_EQ(policy.history_count, 1u);
}

TEST(TimeStepPolicy, OutOfRangeSettingsAreSafe) {
    TimeStepPolicy policy;
    // Excessive counts are cut to 32 frames and 15 outliers; below, zero and negative ones are
    // raised to 1 and 0, so the average stays finite.
    policy.set_smoothing(1000, 1000, 0.5f);
    EXPECT_EQ(policy.smoothing_frames, 32u);
    EXPECT_EQ(policy.smoothing_outliers, 15);
    for (f32 step : run(policy, 0.02f, 40))
        EXPECT_NEAR(step, 0.02f, 1e-6f);

    policy.set_smoothing(0, -3, 0.5f);
    EXPECT_EQ(policy.smoothing_frames, 1u);
    EXPECT_EQ(policy.smoothing_outliers, 0);
    EXPECT_TRUE(std::isfinite(policy.step(0.02f)));

    policy.set_fixed(0); // a frequency of 0 means variable steps
    EXPECT_NEAR(policy.step(0.02f), 0.02f, 1e-6f);
    EXPECT_EQ(policy.fixed_step_count, 1u);
}

} // namespace
} // namespace korvalin
