// The real device ends: the WAV file and SDL's dummy driver, which tests run under.
#include "platform/xaudio2/device_notifier.h"
#include "platform/xaudio2/xaudio2.h"
#include "tests/support/temp_directory.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvalin::xaudio2 {
namespace {

uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

uint16_t u16_at(const std::string& bytes, size_t at) {
    uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

TEST(WavDevice, WritesAWaveFileOfSilenceWithItsHeaderCompletedAtRelease) {
    test::TempDirectory directory;
    std::string path = directory / "out.wav";
    setenv("KORVALIN_SOUND_WAV", path.c_str(), 1);
    Engine* engine = nullptr;
    ASSERT_EQ(create_engine(&engine), ok);
    unsetenv("KORVALIN_SOUND_WAV");
    ASSERT_EQ(engine->initialize(), ok);
    DeviceDetails details;
    ASSERT_EQ(engine->get_device_details(0, &details), ok);
    EXPECT_EQ(std::string(details.display_name), "WAV file " + path);
    MasteringVoice* voice = nullptr;
    ASSERT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100), ok);
    engine->release();

    // The writer may have written nothing yet: the header must hold either way.
    std::string file = test::read_whole_file(path);
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(file, 4), file.size() - 8);
    EXPECT_EQ(u16_at(file, 20), 1u); // PCM
    EXPECT_EQ(u16_at(file, 22), 2u);
    EXPECT_EQ(u32_at(file, 24), 44100u);
    EXPECT_EQ(u32_at(file, 28), 44100u * 4);
    EXPECT_EQ(u16_at(file, 32), 4u);
    EXPECT_EQ(u16_at(file, 34), 16u);
    EXPECT_EQ(file.substr(36, 4), "data");
    uint32_t data = u32_at(file, 40);
    EXPECT_EQ(data, file.size() - 44);
    EXPECT_EQ(data % (441 * 4), 0u) << "whole quanta";
    EXPECT_EQ(file.find_first_not_of('\0', 44), std::string::npos) << "silence";
}

TEST(WavDevice, AFileThatCannotBeWrittenIsNoDevice) {
    setenv("KORVALIN_SOUND_WAV", "/nonexistent-directory/out.wav", 1);
    Engine* engine = nullptr;
    ASSERT_EQ(create_engine(&engine), ok);
    unsetenv("KORVALIN_SOUND_WAV");
    ASSERT_EQ(engine->initialize(), ok);
    MasteringVoice* voice = nullptr;
    EXPECT_TRUE(failed(engine->create_mastering_voice(&voice, default_channels, 44100)));
    engine->release();
}

TEST(SdlDevice, TheDummyDriverIsOneDefaultDeviceThatOpens) {
    ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "dummy");
    Engine* engine = nullptr;
    ASSERT_EQ(create_engine(&engine), ok);
    ASSERT_EQ(engine->initialize(), ok);
    uint32_t count = 0;
    ASSERT_EQ(engine->get_device_count(&count), ok);
    ASSERT_EQ(count, 1u);
    DeviceDetails details;
    ASSERT_EQ(engine->get_device_details(0, &details), ok);
    EXPECT_EQ(details.role, global_default_device);
    EXPECT_EQ(details.output_format.format.channels, 2u);
    EXPECT_EQ(details.output_format.channel_mask, 0x3u);
    MasteringVoice* voice = nullptr;
    ASSERT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100), ok);
    VoiceDetails voice_details;
    voice->get_voice_details(&voice_details);
    EXPECT_EQ(voice_details.input_channels, 2u);
    // Releasing closes the device while SDL's thread may be mixing.
    engine->release();
}

class ChangeCounter final : public NotificationClient {
public:
    Result query_interface(InterfaceId, void**) override { return error_no_interface; }
    uint32_t add_ref() override { return 2; }
    uint32_t release() override { return 1; }
    Result on_device_state_changed(const char*, uint32_t) override { return ok; }
    Result on_device_added(const char*) override { return ok; }
    Result on_device_removed(const char*) override { return ok; }
    Result on_default_device_changed(DataFlow, EndpointRole, const char*) override {
        changes += 1;
        return ok;
    }
    Result on_property_value_changed(const char*, uint32_t) override { return ok; }

    std::atomic<int> changes{0};
};

TEST(SdlDevice, TheOpenDevicesRemovalIsADefaultDeviceChangeAsItIsQueued) {
    Engine* engine = nullptr;
    ASSERT_EQ(create_engine(&engine), ok);
    ASSERT_EQ(engine->initialize(), ok);
    MasteringVoice* voice = nullptr;
    ASSERT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100), ok);
    DeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(create_device_enumerator(&enumerator), ok);
    ChangeCounter counter;
    enumerator->register_endpoint_notification_callback(&counter);

    // The open device is one of the first ids; only its output removal counts, and it counts
    // when pushed, before anyone reads the queue.
    for (Uint32 id = 1; id < 16; ++id) {
        for (Uint8 capture : {1, 0}) {
            SDL_Event removed{};
            removed.type = SDL_AUDIODEVICEREMOVED;
            removed.adevice.which = id;
            removed.adevice.iscapture = capture;
            SDL_PushEvent(&removed);
        }
    }
    EXPECT_EQ(counter.changes.load(), 1);

    engine->release();
    SDL_Event removed{};
    removed.type = SDL_AUDIODEVICEREMOVED;
    for (Uint32 id = 1; id < 16; ++id) {
        removed.adevice.which = id;
        SDL_PushEvent(&removed);
    }
    EXPECT_EQ(counter.changes.load(), 1) << "a closed device is not watched";
    enumerator->unregister_endpoint_notification_callback(&counter);
    enumerator->release();
}

} // namespace
} // namespace korvalin::xaudio2
