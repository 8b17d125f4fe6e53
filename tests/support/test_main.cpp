// Every test binary runs inside the engine's allocator set, with the "thread" allocator the
// application makes, as the program does, and headless: SDL's dummy video and audio drivers
// unless the environment names others. (The discovered tests' environment property cannot carry
// two variables, so they are set here.) A device made with the debug flag (the pixel and executor
// suites' devices) runs the validation layer with its synchronisation validation, so a hazard
// the back end's barriers miss is a message, which fails the test as any other.
//
// A binary run whole (scripts/run-test-binaries) still fails a hanging test by name: a watchdog
// ends the process when one test runs longer than KORVALIN_TEST_TIMEOUT seconds (default 120, as
// ctest's limit per discovered test).
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Mesa's software rasteriser keeps a few small blocks of what it compiles for a draw past the end
// of its devices. They are the driver's, not ours: its library is kept loaded until the end (so
// that a leak report can name it) and its blocks are not reported.
// The validation layer's synchronisation validation keeps state of its own past the instance in
// the same way: its library too stays loaded to the end and its blocks are not reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n";
}

namespace {

class TestWatchdog final : public testing::EmptyTestEventListener {
public:
    explicit TestWatchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}

    ~TestWatchdog() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard lock(mutex_);
        running_ = std::string(info.test_suite_name()) + "." + info.name();
        deadline_ = std::chrono::steady_clock::now() + limit_;
        changed_.notify_one();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lock(mutex_);
        running_.clear();
        changed_.notify_one();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (running_.empty()) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout &&
                !running_.empty() && std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "\n%s did not finish within %lld s: the run stops here\n",
                             running_.c_str(), static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                _exit(124);
            }
        }
    }

    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string running_;
    std::chrono::steady_clock::time_point deadline_{};
    bool stopping_ = false;
    std::thread thread_;
};

// Removes what death tests' children left in their directories (temp_directory.h) after each test.
class ChildDirectoryCleaner final : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo&) override {
        korvalin::test::empty_child_directory_root();
    }
};

std::chrono::seconds test_time_limit() {
    const char* text = std::getenv("KORVALIN_TEST_TIMEOUT");
    long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

} // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("KORVALIN_VULKAN_SYNC_VALIDATION", "1", 0);
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    korvalin::test::make_child_directory_root();
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    // The listener list owns the watchdog; it is released (and its thread joined) before main
    // returns, so no test thread outlives the allocators' shutdown.
    auto* watchdog = new TestWatchdog(test_time_limit());
    testing::UnitTest::GetInstance()->listeners().Append(watchdog);
    testing::UnitTest::GetInstance()->listeners().Append(new ChildDirectoryCleaner);
    int result = RUN_ALL_TESTS();
    delete testing::UnitTest::GetInstance()->listeners().Release(watchdog);
    korvalin::test::remove_child_directory_root();
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return result;
}
