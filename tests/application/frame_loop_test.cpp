// The frame loop over a fake clock: the frame-rate cap, the game's and sound's time steps, the
// quit flag and pumped mode.
#include "application/application.h"
#include "foundation/console.h"
#include "renderer/render_interface.h"
#include "tests/application/application_harness.h"
#include "tests/support/doubles/recording_sound_system.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <utility>

namespace korvalin::test {
namespace {

bool has(const std::vector<std::string>& calls, const char* call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(FrameLoop, CapSleepsUntilTheFrameHasLastedItsShareAndMeasuresTheSleep) {
    ApplicationHarness harness(bootable_project());
    Application& app = harness.start();
    app.time_step_policy().set_throttle(30);
    harness.machine.advance_seconds(0.010); // the frame's work

    EXPECT_TRUE(app.frame());
    // 23.33 ms were left: 23 asked; each sleep runs 0.1 ms over, so the last 0.23 ms take
    // sleeps of 0 ms until the frame has lasted 1/30 s.
    std::vector<u32>& sleeps = harness.machine.sleeps;
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], 23u);
    EXPECT_TRUE(std::all_of(sleeps.begin() + 1, sleeps.end(), [](u32 ms) { return ms == 0; }));
    EXPECT_GE(app.frame_time(), 1.0f / 30);
    EXPECT_LT(app.frame_time(), 1.0f / 30 + 0.0002f);
    EXPECT_DOUBLE_EQ(app.total_time(), app.frame_time());

    // A frame that took longer than its share does not sleep.
    sleeps.clear();
    harness.machine.advance_seconds(0.050);
    EXPECT_TRUE(app.frame());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_NEAR(app.frame_time(), 0.050, 1e-6);

    // Without a cap nothing ever sleeps.
    app.time_step_policy().set_throttle(0);
    harness.machine.advance_seconds(0.001);
    EXPECT_TRUE(app.frame());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_NEAR(app.frame_time(), 0.001, 1e-6);
}

TEST(FrameLoop, GameStepsByThePolicysStepOfTheMeasuredTime) {
    Project project = bootable_project();
    project.settings += "win32 = { query_performance_counter_affinity_mask = 6 }\n";
    ApplicationHarness harness(project);
    Application& app = harness.start();
    EXPECT_EQ(harness.machine.last_affinity_mask, 6u);
    app.time_step_policy().set_debt_payback(4);
    TimeStepPolicy reference;
    reference.set_debt_payback(4);

    std::vector<f32> expected;
    f64 total = 0.0;
    for (f64 seconds : {0.016, 0.017, 0.250, 0.015, 0.016, 0.033, 0.016}) {
        harness.machine.advance_seconds(seconds);
        EXPECT_TRUE(app.frame());
        EXPECT_NEAR(app.frame_time(), seconds, 1e-6);
        expected.push_back(reference.step(app.frame_time()));
        EXPECT_EQ(app.game_dt(), expected.back());
        total += app.frame_time();
    }
    EXPECT_EQ(harness.game().steps, expected);
    EXPECT_DOUBLE_EQ(app.total_time(), total);
}

TEST(FrameLoop, SoundStepsAfterTheGameByTheRealFrameTime) {
    Project project = bootable_project();
    project.settings += "orvella = \"music\"\n";
    project.packages[1].resources.push_back(project_resource("orvella_master", "music"));
    SoundSystemRecorder sound;
    ApplicationHarness harness(project, DataForm::unpacked, {});
    Application& app = harness.start();
    ASSERT_NE(app.services().sound_system, nullptr);
    // The game runs at half speed and a long frame is cut to the longest step: sound follows
    // neither.
    app.time_step_policy().set_external_multiplier(0.5f);

    // The game's and sound's steps, each after the presents the device made before it.
    std::vector<std::string> steps;
    auto step = [&](const char* call) {
        for (std::string& present : harness.machine.render_device->take()) {
            if (present.rfind("present", 0) == 0)
                steps.push_back(present);
        }
        steps.push_back(call);
    };
    RecordingGame::observer = [&](Application&, const std::string& call) {
        if (call == "Game::update")
            step("Game::update");
    };
    sound.on_update = [&] { step("SoundSystem::update"); };
    app.services().render_interface->flush();
    harness.machine.render_device->take();
    std::vector<f32> frame_times;
    for (f64 seconds : {0.016, 0.250}) {
        harness.machine.advance_seconds(seconds);
        EXPECT_TRUE(app.frame());
        app.services().render_interface->flush();
        frame_times.push_back(app.frame_time());
        step("flushed");
        EXPECT_EQ(std::exchange(steps, {}),
                  (std::vector<std::string>{"Game::update", "SoundSystem::update", "present 0",
                                            "flushed"}));
    }
    sound.on_update = nullptr;
    ASSERT_NE(harness.game().steps, frame_times);
    EXPECT_EQ(sound.updates, frame_times);
}

// A device paced by the frames (a WAV file) must write the same whatever the machine's load: under
// a cap each frame plays as 1 / cap, however long it took; without one, as long as it lasted.
TEST(FrameLoop, ADeviceThatTheFramesPaceHearsEachFrameAsTheCapsShare) {
    Project project = bootable_project();
    project.settings += "orvella = \"music\"\n";
    project.packages[1].resources.push_back(project_resource("orvella_master", "music"));
    SoundSystemRecorder sound;
    sound.paced_by_frames = true;
    ApplicationHarness harness(project, DataForm::unpacked, {});
    Application& app = harness.start();
    for (u32 cap : {60u, 0u}) {
        SCOPED_TRACE(cap);
        app.time_step_policy().set_throttle(cap);
        sound.updates.clear();
        std::vector<f32> expected;
        for (f64 seconds : {0.005, 0.250}) {
            harness.machine.advance_seconds(seconds);
            EXPECT_TRUE(app.frame());
            expected.push_back(cap ? 1.0f / 60 : app.frame_time());
        }
        EXPECT_EQ(sound.updates, expected);
    }
}

TEST(FrameLoop, QuitDuringAFrameLetsThatFrameFinish) {
    for (const char* when : {"Game::update", "Game::render"}) {
        SCOPED_TRACE(when);
        ApplicationHarness harness(bootable_project(), DataForm::unpacked, {});
        Application& app = harness.start();
        EXPECT_TRUE(app.frame());
        app.services().render_interface->flush();
        RecordingGame::observer = [&](Application& application, const std::string& call) {
            if (call == when)
                application.quit();
        };
        harness.machine.render_device->take();
        EXPECT_FALSE(app.frame());
        app.services().render_interface->flush();
        std::vector<std::string> calls =
            without_context_traffic(harness.machine.render_device->take());
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "clear_render_targets");
        EXPECT_TRUE(has(calls, "present 0"));
        EXPECT_TRUE(app.is_quitting());
    }
}

TEST(FrameLoop, PumpedApplicationRunsAFullFrameOnlyWhenAStepIsAsked) {
    ApplicationHarness harness(bootable_project(), DataForm::unpacked,
                               {"-no-rendering", "-pumped"});
    Application& app = harness.start();
    std::vector<std::string> calls;
    RecordingGame::observer = [&](Application&, const std::string& call) { calls.push_back(call); };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(app.frame());
    EXPECT_TRUE(std::exchange(calls, {}).empty());
    EXPECT_EQ(harness.machine.sleeps, std::vector<u32>(3, 1u));

    harness.machine.sleeps.clear();
    app.request_step();
    harness.machine.advance_seconds(0.020);
    EXPECT_TRUE(app.frame());
    EXPECT_TRUE(has(std::exchange(calls, {}), "Game::update"));
    EXPECT_TRUE(harness.machine.sleeps.empty());
    // The sleeps of pumped frames count as time, since nothing measured them.
    EXPECT_NEAR(app.frame_time(), 0.020 + 3 * 0.0011, 1e-6);

    // The request is spent by the frame it let run.
    EXPECT_TRUE(app.frame());
    EXPECT_FALSE(has(std::exchange(calls, {}), "Game::update"));
    EXPECT_EQ(harness.machine.sleeps, std::vector<u32>{1u});
}

TEST(FrameLoopDeathTest, ConsoleQuitRequestEndsTheLoop) {
    // Pumped without a step, too: nothing else would ever end a run without windows.
    for (bool pumped : {false, true}) {
        SCOPED_TRACE(pumped ? "pumped" : "free running");
        std::vector<std::string> options = {"-no-rendering"};
        if (pumped)
            options.push_back("-pumped");
        ApplicationHarness harness(bootable_project(), DataForm::unpacked, options);
        EXPECT_EXIT(
            {
                Application& app = harness.start();
                create_console();
                std::raise(SIGTERM); // what Ctrl-C or a closing terminal sends
                bool more = app.frame();
                harness.stop();
                destroy_console();
                std::exit(more ? 2 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace korvalin::test
