// ApplicationHarness: one Application over a project written into a fresh directory, with a fake
// machine (its processor count, a counter that moves only when the application sleeps or a test
// moves it, a recording render device) and the recording game.
//
// Test code, main thread. The Application makes and destroys the process's "thread" allocator
// itself, as the program does, so the harness hands the test binary's one over for the
// application's lifetime and makes it again afterwards.
#pragma once

#include "application/application.h"
#include "tests/support/doubles/recording_game.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/project_fixture.h"
#include "tests/support/temp_directory.h"

#include <memory>

namespace korvalin::test {

class FakeMachine final : public Machine {
public:
    static constexpr u64 frequency = 1000000000; // nanoseconds

    u32 processor_count() override { return processors; }
    u64 counter(u64 affinity_mask) override {
        last_affinity_mask = affinity_mask;
        return now;
    }
    u64 counter_frequency() override { return frequency; }
    // A sleep lasts what was asked and oversleep more, as a real one does.
    void sleep_milliseconds(u32 milliseconds) override {
        sleeps.push_back(milliseconds);
        now += milliseconds * 1000000ull + oversleep;
    }
    void advance_seconds(f64 seconds) { now += u64(seconds * frequency); }
    // A renderer that draws runs on a recording device.
    RenderDevice* make_render_device(Allocator& allocator, JobDispatcher* jobs) override {
        return RecordingRenderDevice::make(&render_device, allocator, jobs);
    }

    u32 processors = 4;
    u64 now = 1000000000;
    u64 oversleep = 100000;
    std::vector<u32> sleeps;
    u64 last_affinity_mask = ~0ull;
    // The device of the application's renderer; null before one is made (or without rendering).
    RecordingRenderDevice* render_device = nullptr;
};

class ApplicationHarness {
public:
    // options: further command-line options after the ones that point at the project.
    explicit ApplicationHarness(const Project& project, DataForm form = DataForm::unpacked,
                                std::vector<std::string> options = {"-no-rendering"});
    ~ApplicationHarness();
    ApplicationHarness(const ApplicationHarness&) = delete;
    ApplicationHarness& operator=(const ApplicationHarness&) = delete;

    // Constructs the application and runs its init.
    Application& start();
    // Destroys the application (its shutdown runs).
    void stop();
    Application& application() { return *application_; }
    RecordingGame& game() { return static_cast<RecordingGame&>(*application_->services().game); }

    FakeMachine machine;
    TempDirectory directory;

private:
    std::vector<std::string> arguments_;
    // The options record may point into the argument list, which therefore outlives it.
    std::unique_ptr<Array<String>> argument_list_;
    std::unique_ptr<ApplicationOptions> options_;
    std::unique_ptr<Application> application_;
};

} // namespace korvalin::test
