// The hub's voice: recording per context, the microphone a test gives, the mu-law codec, and the
// WAV files the microphone can play.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_voice.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/wave_file.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::steamworks {
namespace {

constexpr uint64_t speaker = 0x0110000100000021;

class SteamHubVoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        hub_add_user({speaker, "Speaker"});
        context = hub_create_context(speaker, 480);
        hub_set_current_context(context);
        ASSERT_TRUE(api_init());
        user = steam_user();
    }
    void TearDown() override { hub_reset(); }

    SteamHubContext* context = nullptr;
    SteamUserApi* user = nullptr;
};

TEST_F(SteamHubVoiceTest, TheMicrophoneIsHeardOnlyWhileRecordingAndDecodesCloseToItself) {
    std::vector<int16_t> said;
    for (int i = 0; i < 600; ++i)
        said.push_back(int16_t((i * 977) % 65536 - 32768));
    size_t given = 0;
    hub_set_microphone(context, [&](int16_t* out, size_t most) {
        size_t count = std::min(most, said.size() - given);
        std::memcpy(out, said.data() + given, count * 2);
        given += count;
        return count;
    });
    uint8_t packet[1150];
    uint32_t written = 0;
    EXPECT_EQ(user->get_voice(packet, sizeof packet, written), SteamUserApi::voice_not_recording);
    user->start_voice_recording();
    EXPECT_TRUE(hub_voice_recording(context));
    ASSERT_EQ(user->get_voice(packet, 400, written), SteamUserApi::voice_ok);
    EXPECT_EQ(written, 400u);
    ASSERT_EQ(user->get_voice(packet + 400, 750, written), SteamUserApi::voice_ok);
    EXPECT_EQ(written, 200u);
    EXPECT_EQ(user->get_voice(packet, sizeof packet, written), SteamUserApi::voice_no_data);

    int16_t pcm[600];
    uint32_t bytes = 0;
    EXPECT_EQ(user->decompress_voice(packet, 600, pcm, 1199, bytes, 11025),
              SteamUserApi::voice_buffer_too_small);
    EXPECT_EQ(bytes, 1200u);
    EXPECT_EQ(user->decompress_voice(packet, 600, pcm, sizeof pcm, bytes, 44100),
              SteamUserApi::voice_unsupported_rate);
    ASSERT_EQ(user->decompress_voice(packet, 600, pcm, sizeof pcm, bytes, 11025),
              SteamUserApi::voice_ok);
    EXPECT_EQ(bytes, 1200u);
    // Eight bits a sample keep each sample within 1/32 of its size (and small ones within 8).
    for (size_t i = 0; i < said.size(); ++i)
        EXPECT_LE(std::abs(pcm[i] - said[i]), std::max(8, std::abs(int(said[i])) / 32)) << i;

    user->stop_voice_recording();
    EXPECT_FALSE(hub_voice_recording(context));
    EXPECT_EQ(user->get_voice(packet, sizeof packet, written), SteamUserApi::voice_not_recording);
}

TEST_F(SteamHubVoiceTest, WithoutAMicrophoneOrWithAFileOfAnotherFormatTheUserIsSilent) {
    uint8_t packet[64];
    uint32_t written = 0;
    test::TempDirectory directory;
    data_writer::Pcm stereo = data_writer::tone(440, 0.1f, 11025, 2);
    test::write_whole_file(directory / "stereo.wav", data_writer::wave_file(stereo));
    for (const char* file : {"", "missing.wav", "stereo.wav"}) {
        hub_reset();
        hub_add_user({speaker, "Speaker"});
        hub_set_current_context(hub_create_context(speaker, 480));
        ASSERT_TRUE(api_init());
        if (*file)
            setenv(voice_microphone_variable, (directory / file).c_str(), 1);
        steam_user()->start_voice_recording();
        EXPECT_EQ(steam_user()->get_voice(packet, sizeof packet, written),
                  SteamUserApi::voice_no_data)
            << file;
        unsetenv(voice_microphone_variable);
    }
}

TEST(SteamHubVoice, OnlyWavFilesOfSixteenBitMonoPcmAt11025HzAreRead) {
    auto file = [](uint32_t rate, uint16_t channels) {
        return data_writer::wave_file(data_writer::tone(440, 0.01f, rate, channels));
    };
    std::string good = file(11025, 1);
    struct Case {
        const char* name;
        std::string bytes;
        size_t samples;
    } cases[] = {
        {"mono 11025", good, 110},
        {"44100", file(44100, 1), 0},
        {"stereo", file(11025, 2), 0},
        {"data cut short", good.substr(0, good.size() - 2), 0},
        {"header only", good.substr(0, 12), 0},
        {"not RIFF", "RIFX" + good.substr(4), 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> samples;
        EXPECT_EQ(read_voice_wav(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                 samples),
                  c.samples != 0)
            << c.name;
        EXPECT_EQ(samples.size(), c.samples) << c.name;
    }
    // Eight-bit PCM is another format.
    data_writer::Pcm eight = data_writer::tone(440, 0.01f, 11025, 1);
    eight.bits = 8;
    eight.samples.resize(eight.samples.size() / 2);
    std::string bytes = data_writer::wave_file(eight);
    std::vector<int16_t> samples;
    EXPECT_FALSE(
        read_voice_wav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), samples));
}

} // namespace
} // namespace korvalin::steamworks
