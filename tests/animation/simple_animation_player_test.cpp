#include "animation/animation_player.h"
#include "animation/simple_animation_player.h"
#include "tests/animation/clip_fixture.h"
#include "tests/animation/scene_graph_fixture.h"
#include "tests/support/job_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

using test::Clip;
using test::TestGraph;

// Bone 1 rises one unit a second for two seconds; bone 0 would move the root.
const char* const rise = "keys raw\nlength 2\nbones 2\nposition 0 0 5 0 0\nposition 1 0 0 0 0\n"
                         "position 1 2 0 0 2\n";

struct SimplePlayerKit {
    SimplePlayerKit() : player(pool.jobs), simple(&player) {}

    // One world frame: update, the player's evaluation, apply.
    void frame(f32 dt) {
        simple.update(dt);
        player.update(nullptr);
        simple.apply();
    }
    void play(f32 from, f32 to, f32 speed, bool loop, const i32* table = nullptr,
              const Clip* with = nullptr) {
        SimpleAnimationOptions options{};
        options.from = from;
        options.to = to;
        options.start = FLT_MAX;
        options.speed = speed;
        options.loop = loop;
        options.callback = [](void* block) {
            int* count;
            std::memcpy(&count, block, sizeof count);
            ++*count;
        };
        int* count = &ended;
        std::memcpy(options.block, &count, sizeof count);
        simple.play(&graph.poses, &(with ? *with : clip).resource(), table ? table : nodes,
                    &options, nullptr);
    }
    f32 time() { return simple.time(&graph.poses, nodes); }

    TestGraph graph{{{"root", -1, {0, 0, 0}}, {"arm", 0, {0, 0, 0}}}};
    test::JobPool pool{1};
    AnimationPlayer player;
    SimpleAnimationPlayer simple;
    Clip clip{rise};
    const i32 nodes[2] = {0, 1};
    int ended = 0;
};

TEST(SimpleAnimationPlayer, ANonLoopingPlayStaysOneFrameAtItsEndThenEnds) {
    SimplePlayerKit kit;
    kit.play(FLT_MAX, FLT_MAX, 1.0f, false);
    for (int i = 0; i < 4; ++i)
        kit.frame(0.5f);
    EXPECT_EQ(kit.time(), 2.0f);
    EXPECT_NEAR(kit.graph.locals[1].position.z, 2.0f, 1e-5f) << "the pose of 2.0 applied";
    EXPECT_EQ(kit.graph.locals[0].position.x, 0.0f) << "the root is never written";
    EXPECT_EQ(kit.ended, 0);
    EXPECT_TRUE(kit.simple.has_animations(&kit.graph.poses));
    kit.frame(0.5f);
    EXPECT_EQ(kit.ended, 1);
    EXPECT_FALSE(kit.simple.is_playing(&kit.graph.poses, kit.nodes));
    EXPECT_FALSE(kit.simple.has_animations(&kit.graph.poses));
    EXPECT_EQ(kit.player.instance_count(), 0u);
    EXPECT_EQ(kit.time(), 0.0f) << "no animation: time 0";
    EXPECT_EQ(kit.simple.speed(&kit.graph.poses, kit.nodes), 0.0f);
}

TEST(SimpleAnimationPlayer, BackwardsPlayJumpsAndLoops) {
    {
        // Without a range the end is the clip's length and the start 0: the first step jumps
        // to the end.
        SimplePlayerKit kit;
        kit.play(FLT_MAX, FLT_MAX, -1.0f, false);
        kit.frame(0.1f);
        EXPECT_EQ(kit.time(), 2.0f);
        EXPECT_NEAR(kit.graph.locals[1].position.z, 2.0f, 1e-5f);
    }
    {
        SimplePlayerKit kit;
        kit.play(1.5f, 0.5f, -1.0f, true);
        std::vector<f32> times;
        for (int i = 0; i < 6; ++i) {
            kit.frame(0.25f);
            times.push_back(kit.time());
        }
        EXPECT_EQ(times, (std::vector<f32>{1.25f, 1.0f, 0.75f, 0.5f, 1.25f, 1.0f}));
        EXPECT_NEAR(kit.graph.locals[1].position.z, 1.0f, 1e-5f);
        EXPECT_EQ(kit.ended, 0);
    }
}

TEST(SimpleAnimationPlayer, ASecondPlayUpdatesTheRunningRecordAndKeepsItsClip) {
    SimplePlayerKit kit;
    Clip other("keys raw\nlength 5\nbones 2\n");
    kit.play(FLT_MAX, FLT_MAX, 1.0f, false);
    kit.frame(0.5f);
    kit.play(FLT_MAX, 1.0f, 2.0f, false, nullptr, &other);
    EXPECT_EQ(kit.time(), 0.5f) << "from the current time";
    EXPECT_EQ(kit.simple.speed(&kit.graph.poses, kit.nodes), 2.0f);
    EXPECT_EQ(kit.simple.animation_count(), 1u);
    kit.frame(0.5f);
    EXPECT_EQ(kit.time(), 1.0f) << "to 1.0, the end given";
    EXPECT_NEAR(kit.graph.locals[1].position.z, 1.0f, 1e-5f) << "still the first clip";
    // A start beyond the end while playing forwards starts at the end.
    kit.play(1.8f, 1.0f, 1.0f, false);
    EXPECT_EQ(kit.time(), 1.0f);
}

TEST(SimpleAnimationPlayer, StoppingAllOfAUnitLeavesOtherUnitsPlaying) {
    SimplePlayerKit kit;
    TestGraph other_graph{{{"root", -1, {0, 0, 0}}, {"arm", 0, {0, 0, 0}}}};
    // Interleaved plays, so that the unit's records sit between the other's.
    std::vector<std::array<i32, 2>> tables(40, std::array<i32, 2>{0, 1});
    for (u32 i = 0; i < tables.size(); ++i) {
        SimpleAnimationOptions options{FLT_MAX, FLT_MAX, FLT_MAX, 1.0f, 1, nullptr, {}};
        NodePoses* graph = i % 2 ? &other_graph.poses : &kit.graph.poses;
        kit.simple.play(graph, &kit.clip.resource(), tables[i].data(), &options, nullptr);
    }
    EXPECT_EQ(kit.simple.animation_count(), 40u);
    kit.simple.stop_all_for_unit(&kit.graph.poses);
    EXPECT_EQ(kit.simple.animation_count(), 20u);
    EXPECT_FALSE(kit.simple.has_animations(&kit.graph.poses));
    for (u32 i = 1; i < tables.size(); i += 2)
        EXPECT_TRUE(kit.simple.is_playing(&other_graph.poses, tables[i].data())) << i;
    EXPECT_EQ(kit.player.instance_count(), 20u);
    // The kept records still play, each from its own slot.
    kit.frame(0.25f);
    for (u32 i = 1; i < tables.size(); i += 2)
        EXPECT_EQ(kit.simple.time(&other_graph.poses, tables[i].data()), 0.25f) << i;
    kit.simple.stop(&other_graph.poses, tables[1].data());
    EXPECT_EQ(kit.simple.animation_count(), 19u);
}

} // namespace
} // namespace korvalin
