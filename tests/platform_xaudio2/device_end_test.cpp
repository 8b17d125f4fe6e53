// The real device ends: the WAV file and SDL's dummy driver, which tests run under.
#include "platform/xaudio2/device_notifier.h"
#include "platform/xaudio2/test_device.h"
#include "platform/xaudio2/xaudio2.h"
#include "tests/support/temp_directory.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// An initialised engine whose device is the WAV file at path; null (reported) when it fails.
Engine* wav_engine(const std::string& path) {
    setenv("KORVALIN_SOUND_WAV", path.c_str(), 1);
    Engine* engine = nullptr;
    EXPECT_EQ(create_engine(&engine), ok);
    unsetenv("KORVALIN_SOUND_WAV");
    if (engine && failed(engine->initialize())) {
        ADD_FAILURE() << "initialize";
        engine->release();
        engine = nullptr;
    }
    return engine;
}

TEST(WavDevice, WritesAWaveFileWithItsHeaderCompletedAtRelease) {
    test::TempDirectory directory;
    std::string path = directory / "out.wav";
    Engine* engine = wav_engine(path);
    ASSERT_NE(engine, nullptr);
    DeviceDetails details;
    ASSERT_EQ(engine->get_device_details(0, &details), ok);
    EXPECT_EQ(std::string(details.display_name), "WAV file " + path);
    MasteringVoice* voice = nullptr;
    ASSERT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100), ok);
    engine->release();

    // Nothing advanced the device, so it wrote no sample: the header is complete all the same.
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
    EXPECT_EQ(u32_at(file, 40), 0u);
    EXPECT_EQ(file.size(), 44u);
}

// A tone of mono 16-bit samples, played once on a new engine's only source voice.
struct Tone {
    Tone() {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(int((i * 977) % 20000) - 10000);
    }
    SourceVoice* play(Engine& engine) const {
        WaveFormat format{format_pcm, 1, 44100, 44100 * 2, 2, 16, 0};
        SourceVoice* voice = nullptr;
        EXPECT_EQ(engine.create_source_voice(&voice, &format), ok);
        Buffer buffer;
        buffer.audio_bytes = uint32_t(samples.size() * 2);
        buffer.audio_data = reinterpret_cast<const uint8_t*>(samples.data());
        EXPECT_EQ(voice->submit_source_buffer(&buffer), ok);
        EXPECT_EQ(voice->start(), ok);
        return voice;
    }
    std::vector<int16_t> samples = std::vector<int16_t>(44100);
};

// The WAV device keeps no clock: it mixes, when its caller advances it, the whole quanta due by
// then (five frames of 1/60 s make 3675 frames: 8 quanta), so a slow caller gets the same file
// as a fast one. Calls that fill the change ring between two advances take the changes in
// themselves, since no mixer would. What it writes is what the mixer renders.
TEST(WavDevice, WritesTheWholeQuantaItsCallerAdvancedItByAsTheMixerRendersThem) {
    Tone tone;
    test::TempDirectory directory;
    std::string path = directory / "out.wav";
    Engine* engine = wav_engine(path);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->device_paced_by_caller());
    MasteringVoice* master = nullptr;
    ASSERT_EQ(engine->create_mastering_voice(&master, default_channels, 44100), ok);
    SourceVoice* voice = tone.play(*engine);
    for (int frame = 0; frame < 5; ++frame) {
        engine->advance_device(1.0f / 60);
        for (int i = 0; i < 5000; ++i)
            voice->set_frequency_ratio(1.0f);
    }
    engine->advance_device(-1.0);
    engine->advance_device(std::nan(""));
    engine->release();
    std::string file = test::read_whole_file(path);
    ASSERT_EQ(u32_at(file, 40), 8u * 441 * 4);
    ASSERT_EQ(file.size(), 44u + 8 * 441 * 4);

    TestDevice device;
    device.sample_rate = 44100;
    install_test_device(&device);
    Engine* mixer = nullptr;
    ASSERT_EQ(create_engine(&mixer), ok);
    ASSERT_EQ(mixer->initialize(), ok);
    EXPECT_FALSE(mixer->device_paced_by_caller());
    ASSERT_EQ(mixer->create_mastering_voice(&master, default_channels, 44100), ok);
    tone.play(*mixer);
    std::vector<float> rendered(8 * 441 * 2);
    mixer->render(rendered.data(), 8 * 441);
    mixer->release();
    install_test_device(nullptr);
    for (size_t i = 0; i < rendered.size(); ++i) {
        int16_t written;
        std::memcpy(&written, file.data() + 44 + 2 * i, 2);
        ASSERT_EQ(written, int16_t(std::lrint(rendered[i] * 32767.0f))) << "sample " << i;
    }
    EXPECT_NE(file.find_first_not_of('\0', 44), std::string::npos) << "the tone is heard";
}

TEST(WavDevice, AFileThatCannotBeWrittenIsNoDevice) {
    Engine* engine = wav_engine("/nonexistent-directory/out.wav");
    ASSERT_NE(engine, nullptr);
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
