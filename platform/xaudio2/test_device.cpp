/*
 * Keeps one installed device description and one set of counters, both under a single lock, and
 * makes audio backends from them. Each backend works on its own copy of the description, which
 * decides what it reports, which rates it refuses and which faults it raises. Opening and closing
 * update the shared counters; a real-time device also runs a thread that calls the engine's render
 * function every 10 ms until close stops it.
 */
#include "platform/xaudio2/test_device.h"

#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>

namespace korvalin::xaudio2 {

namespace {

std::mutex test_lock;
std::optional<TestDevice> installed;
TestDeviceActivity activity;

class TestBackend final : public AudioBackend {
public:
    explicit TestBackend(const TestDevice& device) : device_(device) {}
    ~TestBackend() override { close(); }

    bool start() override { return true; }
    uint32_t device_count() const override { return device_.present ? 1 : 0; }

    bool device_details(uint32_t index, DeviceDetails& out) const override {
        if (index >= device_count())
            return false;
        out = describe_device("test", device_.name.c_str(), global_default_device, device_.channels,
                              device_.channel_mask, device_.sample_rate);
        return true;
    }

    Result open(uint32_t, uint32_t rate, uint32_t channels, RenderFunction render,
                void* user) override {
        const std::vector<uint32_t>& refused = device_.refused_rates;
        // A refused rate returns before anything is counted or marked open, so a later close does
        // nothing and opens still pairs with closes.
        if (std::find(refused.begin(), refused.end(), rate) != refused.end())
            return error_unsupported_format;
        std::lock_guard<std::mutex> lock(test_lock);
        activity.opens += 1;
        activity.rate = rate;
        activity.channels = channels;
        open_ = true;
        if (device_.real_time) {
            // Cleared before the thread starts, since an earlier close leaves it true and the loop
            // would end at once.
            stop_.store(false);
            thread_ = std::thread([this, render, user, rate, channels] {
                play(render, user, rate, channels);
            });
        }
        return ok;
    }

    // Also run by the destructor, so open_ makes a second call return without counting another
    // close.
    void close() override {
        if (!open_)
            return;
        open_ = false;
        if (thread_.joinable()) {
            stop_.store(true);
            // Joined before test_lock is taken: the thread takes that lock after each render, so
            // holding it here could deadlock.
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(test_lock);
        activity.closes += 1;
    }

    bool faulted(Fault fault) const override {
        switch (fault) {
        case Fault::engine_creation:
            return device_.fail_engine_creation;
        case Fault::initialize:
            return device_.fail_initialize;
        case Fault::submix_voice:
            return device_.fail_submix_voice;
        case Fault::effect_parameters:
            return device_.fail_effect_parameters;
        }
        return false;
    }

private:
    static long voluntary_switches() {
        rusage usage{};
        // Covers the calling thread alone, so both readings must be made on the thread that
        // renders.
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    }

    // Quantum n is asked for n periods after the start. A render that gives up the processor to
    // wait (a lock, a futex, a sleep) is one a busy main thread can make late: it is counted by
    // the thread's voluntary context switches. Time is not counted: on a loaded machine the
    // scheduler preempts a render, or wakes the thread a period late, whatever the mixer does,
    // and those switches are involuntary.
    void play(RenderFunction render, void* user, uint32_t rate, uint32_t channels) {
        // At 48000 Hz this is 480 frames, or 960 floats for two channels.
        uint32_t frames = rate / 100;
        std::vector<float> out(size_t(frames) * channels);
        const auto period = std::chrono::milliseconds(10);
        auto due = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            long waits_before = voluntary_switches();
            render(user, out.data(), frames);
            // Read before test_lock and the sleep below, whose own waits must not count against
            // the render.
            bool waited = voluntary_switches() != waits_before;
            {
                std::lock_guard<std::mutex> lock(test_lock);
                activity.quanta += 1;
                activity.waiting_quanta += waited ? 1 : 0;
            }
            // Steps from the previous due time, not from now, so one late quantum does not shift
            // those after it.
            due += period;
            std::this_thread::sleep_until(due);
        }
    }

    TestDevice device_;
    bool open_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace

void install_test_device(const TestDevice* device) {
    std::lock_guard<std::mutex> lock(test_lock);
    if (device)
        installed = *device;
    else
        installed.reset();
    // Uninstalling clears the counters too, so read them first.
    activity = {};
}

TestDeviceActivity test_device_activity() {
    std::lock_guard<std::mutex> lock(test_lock);
    return activity;
}

std::unique_ptr<AudioBackend> make_test_backend() {
    std::lock_guard<std::mutex> lock(test_lock);
    // Null makes create_engine go on to the WAV or SDL backend.
    if (!installed)
        return nullptr;
    activity.create_engine_calls += 1;
    return std::make_unique<TestBackend>(*installed);
}

} // namespace korvalin::xaudio2
