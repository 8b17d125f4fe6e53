#include "animation/animation_player.h"
#include "tests/animation/clip_fixture.h"
#include "tests/support/job_pool.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::Clip;

// Bone 0 walks along x, bone 1 turns about z; an event at 0.1 s.
const char* const turning_walk = "keys raw\nlength 1\nbones 2\nposition 0 0 0 0 0\n"
                                 "position 0 0.5 0.5 0 0\nposition 0 1 1 0 0\n"
                                 "rotation 1 0 0 0 0 1\nrotation 1 0.5 0 0 0.38268343 0.92387953\n"
                                 "rotation 1 1 0 0 0.70710678 0.70710678\nevent 0.1 step\n";

struct PlayerKit {
    explicit PlayerKit(u32 workers = 1) : pool(workers), player(pool.jobs, allocator) {}
    ~PlayerKit() { EXPECT_TRUE(player.verify()); }

    u32 play(bool looping = false, AnimationPlaybackParameters parameters = {0.5f, 0.2f, 0.5f},
             const Clip* which = nullptr) {
        u32 handle =
            player.play(&(which ? *which : clip).resource(), looping, &parameters, nullptr, 1);
        EXPECT_TRUE(player.verify());
        return handle;
    }
    // One frame: every listed instance steps by dt, then the update, then the default flags.
    void frame(std::initializer_list<u32> instances, f32 dt, u8 flags = 1) {
        for (u32 instance : instances)
            player.add_time(instance, dt);
        player.update(nullptr);
        player.set_all_evaluate_flags(flags);
        EXPECT_TRUE(player.verify());
    }
    // The shared evaluation's time, and the instance's own clock.
    f64 time(u32 instance) const { return player.time_and_loops(instance).time; }
    f64 own_time(u32 instance) const { return player.instance(instance)->time; }
    u32 shared(u32 instance) const { return player.instance(instance)->shared; }

    test::TestAllocator allocator;
    test::JobPool pool;
    AnimationPlayer player;
    Clip clip{turning_walk};
};

TEST(AnimationPlayer, NewcomersJoinARunningEvaluationWithinTheirStartTime) {
    PlayerKit kit;
    u32 a = kit.play(), b = kit.play();
    // An evaluation still at 0 is never joined: two instances started together have two.
    EXPECT_NE(kit.shared(a), kit.shared(b));
    EXPECT_EQ(kit.player.evaluation_count(), 2u);
    kit.frame({a, b}, 0.2f);
    EXPECT_NEAR(kit.time(a), 0.2, 1e-6);

    u32 joined = kit.play(false, {0.5f, 0.2f, 0.5f});
    EXPECT_EQ(kit.shared(joined), kit.shared(a))
        << "the earlier of two evaluations at equal distance";
    u32 late = kit.play(false, {0.1f, 0.2f, 0.5f});
    EXPECT_EQ(kit.player.evaluation_count(), 3u) << "0.2 is beyond a start time of 0.1";
    u32 looping = kit.play(true, {0.5f, 0.2f, 0.5f});
    EXPECT_EQ(kit.player.evaluation_count(), 4u) << "only evaluations with the same looping flag";
    EXPECT_EQ(kit.player.pose(joined).positions, kit.player.pose(a).positions);
    EXPECT_EQ(kit.player.clip_count(), 1u);
    for (u32 instance : {a, b, joined, late, looping})
        kit.player.stop(instance);
    EXPECT_EQ(kit.player.clip_count(), 0u);
    EXPECT_EQ(kit.player.evaluation_count(), 0u);
    EXPECT_EQ(kit.player.instance_count(), 0u);
}

TEST(AnimationPlayer, AJumpOrADriftSplitsAMemberOffBeforeTheEvaluation) {
    PlayerKit kit;
    u32 a = kit.play();
    kit.frame({a}, 0.2f);
    u32 b = kit.play(), c = kit.play();
    ASSERT_EQ(kit.player.evaluation_count(), 1u);

    kit.player.set_time(b, 0.7);
    kit.frame({a, b, c}, 0.1f);
    EXPECT_EQ(kit.player.evaluation_count(), 2u);
    EXPECT_NE(kit.shared(b), kit.shared(a));
    EXPECT_EQ(kit.shared(c), kit.shared(a));
    EXPECT_NEAR(kit.time(b), 0.8, 1e-6);
    EXPECT_NEAR(kit.player.pose(b).positions[0].x, 0.1f, 1e-5f) << "motion from 0.7 to 0.8";
    // The partners went on from the shared time, unaffected by the jump: the average of 0.3 and
    // 0.2 + 0.1 - 0.2 x 0.1.
    EXPECT_NEAR(kit.time(a), 0.29, 1e-6);

    // A newcomer whose own time is further from the shared time than its max_drift is split off
    // at the next update.
    u32 d = kit.play(false, {0.5f, 0.05f, 1.0f});
    ASSERT_EQ(kit.shared(d), kit.shared(a));
    kit.frame({a, c, d}, 0.1f);
    EXPECT_NE(kit.shared(d), kit.shared(a));
    EXPECT_EQ(kit.player.evaluation_count(), 3u);
    // The copy went on from the time it was split at, pulled a tenth of the way toward d's own.
    EXPECT_NEAR(kit.time(d), 0.29 + 0.1 - 0.029, 1e-6);
}

TEST(AnimationPlayer, ClockFidelityBoundsThePullTowardTheSharedTime) {
    struct Case {
        f32 fidelity;
        f64 first, newcomer; // their own clocks after the frame
    };
    // Both step 0.1 from a shared time of 0.2, the first from 0.2 and the newcomer from 0: the
    // target is the average of 0.3 and 0.28. With s = 0.5 a pull lies in [-0.05, 0.1]: the
    // first's -0.01 applies whole, the newcomer's 0.19 is cut to 0.1. With s = 1 none applies.
    for (Case c : {Case{1.0f, 0.3, 0.1}, Case{0.5f, 0.29, 0.2}}) {
        PlayerKit kit;
        AnimationPlaybackParameters parameters{0.5f, 1.0f, c.fidelity};
        u32 first = kit.play(false, parameters);
        kit.frame({first}, 0.2f);
        u32 newcomer = kit.play(false, parameters);
        kit.frame({first, newcomer}, 0.1f);
        EXPECT_NEAR(kit.time(first), 0.29, 1e-6);
        EXPECT_NEAR(kit.own_time(first), c.first, 1e-6) << c.fidelity;
        EXPECT_NEAR(kit.own_time(newcomer), c.newcomer, 1e-6) << c.fidelity;
    }
}

TEST(AnimationPlayer, ALoopAddsOneToTheCountAndTakesTheLengthOff) {
    PlayerKit kit;
    u32 instance = kit.play(true);
    kit.frame({instance}, 0.4f);
    kit.frame({instance}, 0.4f);
    EXPECT_EQ(kit.player.time_and_loops(instance).loops, 0u);
    kit.frame({instance}, 0.4f);
    AnimationTimeAndLoops now = kit.player.time_and_loops(instance);
    EXPECT_EQ(now.loops, 1u);
    EXPECT_NEAR(now.time, 0.2, 1e-6);
    kit.player.set_time_and_loops(instance, 0.5, 7);
    kit.frame({instance}, 0.0f);
    EXPECT_EQ(kit.player.time_and_loops(instance).loops, 7u);
    EXPECT_NEAR(kit.player.time_and_loops(instance).time, 0.5, 1e-6);
}

TEST(AnimationPlayer, UnflaggedEvaluationsWaitWithTheirStepsAndEventsAreTakenOnce) {
    PlayerKit kit;
    u32 a = kit.play();
    kit.player.set_all_evaluate_flags(0);
    kit.frame({a}, 0.05f, 0);
    kit.frame({a}, 0.05f, 0);
    EXPECT_EQ(kit.time(a), 0.0);
    EXPECT_EQ(kit.player.evaluate_flag(a), 0u);
    kit.player.mark_for_evaluation(a, 1);
    EXPECT_EQ(kit.player.evaluate_flag(a), 1u);
    kit.frame({a}, 0.1f);
    EXPECT_NEAR(kit.time(a), 0.2, 1e-6) << "both waiting steps and this frame's";

    u32 b = kit.play();
    ASSERT_EQ(kit.shared(b), kit.shared(a));
    AnimationEvents events = kit.player.take_events(b);
    ASSERT_EQ(events.count, 1u);
    EXPECT_EQ(events.ids[0], data_writer::id32_of("step"));
    EXPECT_EQ(kit.player.take_events(a).count, 0u) << "collected once per shared evaluation";
}

TEST(AnimationPlayer, UnknownHandlesDoNothingAndTheTaskRunsEveryFrame) {
    PlayerKit kit;
    int calls = 0;
    AnimationTask task{[](void* count, void*) { ++*static_cast<int*>(count); }, {&calls, nullptr}};
    kit.player.update(&task);
    EXPECT_EQ(calls, 1);
    u32 a = kit.play();
    kit.player.stop(a);
    for (u32 stale : {a, 12345u, AnimationPlayer::invalid_handle}) {
        kit.player.stop(stale);
        kit.player.add_time(stale, 1.0f);
        kit.player.set_time_and_loops(stale, 1.0, 3);
        kit.player.set_bone_count(stale, 99);
        kit.player.mark_for_evaluation(stale, 1);
        EXPECT_EQ(kit.player.pose(stale).bone_count, 0u);
        EXPECT_EQ(kit.player.take_events(stale).count, 0u);
        EXPECT_EQ(kit.player.time_and_loops(stale).loops, 0u);
        EXPECT_EQ(kit.player.evaluate_flag(stale), 0u);
    }
    EXPECT_EQ(kit.player.play(nullptr, false, nullptr, nullptr, 1),
              AnimationPlayer::invalid_handle);
    u32 b = kit.play();
    // More bones asked for than the clip has are not sampled past its pose.
    kit.player.set_bone_count(b, 40);
    kit.player.add_time(b, 0.5f);
    kit.player.update(&task);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(kit.player.pose(b).bone_count, 2u);
}

// Many evaluations in many batches: the same poses on one worker and on eight.
TEST(AnimationPlayer, OneWorkerAndEightGiveIdenticalPoses) {
    std::vector<std::vector<f32>> poses;
    for (u32 workers : {1u, 8u}) {
        PlayerKit kit(workers);
        Clip other("length 2\nbones 3\nposition 2 0 0 0 0\nposition 2 1 3 2 1\n"
                   "rotation 2 0 0 0 0 1\nrotation 2 2 0 1 0 0\n");
        std::vector<u32> instances;
        for (u32 i = 0; i < 300; ++i) {
            instances.push_back(kit.play(i % 3 == 0, {0.5f, 0.2f, 0.5f}, i % 2 ? &other : nullptr));
            kit.player.set_time(instances.back(), 0.01 * i);
        }
        for (u32 f = 0; f < 5; ++f) {
            for (u32 instance : instances)
                kit.player.add_time(instance, 0.1f + 0.001f * f32(instance % 7));
            kit.player.update(nullptr);
            kit.player.set_all_evaluate_flags(1);
        }
        std::vector<f32>& out = poses.emplace_back();
        for (u32 instance : instances) {
            PoseView pose = kit.player.pose(instance);
            for (u32 bone = 0; bone < pose.bone_count; ++bone) {
                const f32* q = &pose.rotations[bone].x;
                const f32* p = &pose.positions[bone].x;
                out.insert(out.end(), q, q + 4);
                out.insert(out.end(), p, p + 3);
            }
            out.push_back(f32(kit.time(instance)));
        }
    }
    ASSERT_EQ(poses[0].size(), poses[1].size());
    EXPECT_EQ(std::memcmp(poses[0].data(), poses[1].data(), poses[0].size() * sizeof(f32)), 0);
}

TEST(AnimationPlayer, TheDestructorGivesEverythingBack) {
    test::TestAllocator allocator;
    {
        test::JobPool pool(1);
        AnimationPlayer player(pool.jobs, allocator);
        Clip clip(turning_walk);
        AnimationPlaybackParameters parameters{0.5f, 0.2f, 0.5f};
        for (u32 i = 0; i < 10; ++i)
            player.play(&clip.resource(), i % 2, &parameters, nullptr, 1);
        player.update(nullptr);
        EXPECT_GT(allocator.live_blocks, 0u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
