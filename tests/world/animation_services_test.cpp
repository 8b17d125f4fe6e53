#include "animation/animation_blender.h"
#include "animation/animation_player.h"
#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "tests/support/job_pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

// With nothing to play, the World's animation step still runs the caller's task.
TEST(AnimationServices, NothingToPlayRunsTasksAndCallbacksAtOnce) {
    test::JobPool pool(1);
    AnimationPlayer player(pool.jobs);
    int calls = 0;
    AnimationTask task{
        [](void* count, void* step) { *static_cast<int*>(count) += *static_cast<int*>(step); },
        {&calls, &calls}};
    calls = 1;
    player.update(&task);
    EXPECT_EQ(calls, 2);
    AnimationTask none{nullptr, {nullptr, nullptr}};
    player.update(&none);
    player.update(nullptr);

    // A play without a clip plays nothing and ends nothing: no callback.
    SimpleAnimationPlayer simple(&player);
    SimpleAnimationOptions options{};
    options.callback = [](void* block) { ++*static_cast<int*>(block); };
    int ended = 0;
    std::memcpy(options.block, &ended, sizeof ended);
    simple.play(nullptr, nullptr, nullptr, &options, nullptr);
    simple.update(0.1f);
    std::memcpy(&ended, options.block, sizeof ended);
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(simple.has_animations(nullptr));

    // A machine needs a resource, a blender and bones.
    AnimationBlenderSet blenders(pool.jobs, &player);
    AnimationBlender* first = blenders.create(nullptr, nullptr, 0, 0);
    AnimationBlender* second = blenders.create(nullptr, nullptr, 0, 0);
    blenders.destroy(first);
    EXPECT_EQ(blenders.blender_count(), 1u);
    AnimationStateMachineSet machines(AnimationStateMachineContext{});
    EXPECT_EQ(machines.create(nullptr, second, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(machines.machine_count(), 0u);
}

} // namespace
} // namespace korvalin
