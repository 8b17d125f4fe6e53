// An engine over an installed test device for the audio layer's tests: the test renders every
// frame itself. The engine is released (with whatever voices it holds) and the device
// uninstalled at the end of each test.
#pragma once

#include "platform/xaudio2/test_device.h"
#include "platform/xaudio2/xaudio2.h"

#include <gtest/gtest.h>

namespace korvalin::xaudio2 {

class TestEngine : public testing::Test {
protected:
    void TearDown() override {
        if (engine)
            engine->release();
        install_test_device(nullptr);
    }

    // Installs the device, then creates and initialises an engine over it.
    void start(const TestDevice& device = {}) {
        install_test_device(&device);
        ASSERT_EQ(create_engine(&engine), ok);
        ASSERT_EQ(engine->initialize(), ok);
    }

    MasteringVoice* master(uint32_t rate = 44100) {
        MasteringVoice* voice = nullptr;
        EXPECT_EQ(engine->create_mastering_voice(&voice, default_channels, rate), ok);
        return voice;
    }

    Engine* engine = nullptr;
};

} // namespace korvalin::xaudio2
