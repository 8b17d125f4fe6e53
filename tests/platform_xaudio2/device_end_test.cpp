// The real device ends: the WAV file and SDL's dummy driver, which tests run under.
#include "platform/xaudio2/xaudio2.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace korvalin::xaudio2
