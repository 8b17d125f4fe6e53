#include "platform/xaudio2/test_device.h"

#include "platform/xaudio2/audio_backend.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace korvalin::xaudio2 {

namespace {

std::mutex test_lock;
std::optional<TestDevice> installed;
TestDeviceActivity activity;

class TestBackend final : public AudioBackend {
public:
    explicit TestBackend(const TestDevice& device) : device_(device) {}

    bool start() override { return true; }
    uint32_t device_count() const override { return device_.present ? 1 : 0; }

    bool device_details(uint32_t index, DeviceDetails& out) const override {
        if (index >= device_count())
            return false;
        out = describe_device("test", device_.name.c_str(), global_default_device, device_.channels,
                              device_.channel_mask, device_.sample_rate);
        return true;
    }

    Result open(uint32_t, uint32_t rate, uint32_t channels, RenderFunction, void*) override {
        const std::vector<uint32_t>& refused = device_.refused_rates;
        if (std::find(refused.begin(), refused.end(), rate) != refused.end())
            return error_unsupported_format;
        std::lock_guard<std::mutex> lock(test_lock);
        activity.opens += 1;
        activity.rate = rate;
        activity.channels = channels;
        open_ = true;
        return ok;
    }

    void close() override {
        if (!open_)
            return;
        open_ = false;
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
    TestDevice device_;
    bool open_ = false;
};

} // namespace

void install_test_device(const TestDevice* device) {
    std::lock_guard<std::mutex> lock(test_lock);
    if (device)
        installed = *device;
    else
        installed.reset();
    activity = {};
}

TestDeviceActivity test_device_activity() {
    std::lock_guard<std::mutex> lock(test_lock);
    return activity;
}

std::unique_ptr<AudioBackend> make_test_backend() {
    std::lock_guard<std::mutex> lock(test_lock);
    if (!installed)
        return nullptr;
    activity.create_engine_calls += 1;
    return std::make_unique<TestBackend>(*installed);
}

} // namespace korvalin::xaudio2
