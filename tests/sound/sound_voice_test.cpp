/*
 * Checks the fade arithmetic by itself, then checks voices by the samples they put into the mix. A
 * test builds a sound in memory, makes a voice from it and sets the voice's fields; update_output
 * turns those fields into channel levels, so the tests that listen call it before start. Rendering
 * the engine by hand moves the audio forward, so results depend on the number of frames rendered
 * and not on a clock. The fixture holds the sound bytes and the list of voices still to be
 * destroyed, and a test that destroys a voice itself must also take it off that list.
 */
#include "sound/sound_output.h"
#include "sound/sound_voice.h"
#include "tests/sound/sound_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

using test::InstalledTestDevice;

TEST(SoundFade, FadesInAlongAQuarterCircleAndOutAfterTheirDelay) {
    struct Level {
        f32 in, out, level;
    };
    // The fade-in level is sqrt(1 - (1 - in)^2), so 0.5 gives sqrt(0.75), about 0.87. Fade-out is
    // linear and counts towards silence: 0.25 leaves 0.75, and 1 gives 0 whatever the fade-in.
    const Level levels[] = {{1, 0, 1},         {0, 0, 0},    {0.5f, 0, std::sqrt(0.75f)},
                            {1, 0.25f, 0.75f}, {0.5f, 1, 0}, {1, 1, 0}};
    for (const Level& l : levels) {
        SoundFade fade;
        fade.fade_in = l.in;
        fade.fade_out = l.out;
        EXPECT_NEAR(fade_level(fade), l.level, 1e-6f) << l.in << " " << l.out;
    }

    SoundFade fade;
    fade.fade_in = 0.0f;
    fade.fade_in_remaining = 1.0f;
    // A step covers step / remaining of the way still to go: (1 - 0) x 0.25 / 1 = 0.25, which
    // leaves 0.75 to run.
    advance_fade(fade, 0.25f);
    EXPECT_NEAR(fade.fade_in, 0.25f, 1e-6f);
    advance_fade(fade, 0.25f);
    EXPECT_NEAR(fade.fade_in, 0.5f, 1e-6f) << "(1 - 0.25) x 0.25 / 0.75 more";
    // Only 0.5 is left to run, so this step overshoots. The fade lands exactly on 1, and
    // largest_float marks that no fade is running.
    advance_fade(fade, 0.6f);
    EXPECT_EQ(fade.fade_in, 1.0f);
    EXPECT_EQ(fade.fade_in_remaining, largest_float) << "ended";

    fade.fade_out_remaining = 0.5f;
    fade.fade_out_delay = 0.2f;
    // The delay takes the whole step in which it runs out: the 0.05 left of 0.25 - 0.2 is not
    // given to the fade. The next step therefore adds 0.25 / 0.5 = 0.5.
    advance_fade(fade, 0.25f);
    EXPECT_EQ(fade.fade_out, 0.0f) << "still in its delay";
    advance_fade(fade, 0.25f);
    EXPECT_NEAR(fade.fade_out, 0.5f, 1e-6f);
    advance_fade(fade, 0.25f);
    EXPECT_EQ(fade.fade_out, 1.0f);
    EXPECT_EQ(fade_level(fade), 0.0f);
}

// An open output on a stereo test device at 44100 Hz, and sounds written by the data writer.
class SoundVoiceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(output.initialize()); }
    // Members are destroyed in reverse order, so the banks go before the output. The voices have
    // to be destroyed here, while the records they were made from still exist.
    void TearDown() override {
        for (SoundVoice* voice : voices)
            output.destroy_voice(voice);
    }

    // A mono 16-bit tone of the given seconds, in memory.
    const SoundRecord& record(f32 seconds = 0.1f) {
        data_writer::BankBytes bank =
            data_writer::orvella_bank("sound tone tone 441 " + std::to_string(seconds) + "\n");
        // Whole 32-bit words, rounded up, give the 4-byte alignment needed to read the record in
        // place. The returned reference survives later calls: when banks grows, its inner vectors
        // are moved and keep their heap blocks.
        banks.emplace_back((bank.data.size() + 3) / 4);
        std::memcpy(banks.back().data(), bank.data.data(), bank.data.size());
        const u8* base = reinterpret_cast<const u8*>(banks.back().data());
        // The word at byte 16 of the bank is the offset of the sound's record from the start of
        // the bank.
        return *reinterpret_cast<const SoundRecord*>(base + test::word_at(bank.data, 8 + 8));
    }

    SoundVoice* voice(const SoundRecord& sound, bool loop = false, bool reverb = false) {
        SoundVoice* made = output.create_memory_voice(sound, loop, reverb);
        EXPECT_NE(made, nullptr);
        // Listed so that TearDown destroys it.
        voices.push_back(made);
        return made;
    }

    static i16 sample(const SoundRecord& sound, u32 frame) {
        i16 value;
        std::memcpy(&value, sound.audio() + 2 * frame, sizeof value);
        return value;
    }

    // Renders frames and gives the gain of each output channel against the sound's samples
    // (taken where the sound is loudest, so rounding does not matter).
    std::vector<f32> gains(const SoundRecord& sound, u32 frames = 441) {
        // The voice must stand at the sound's first frame, since output frame 25 is compared with
        // sound frame 25. It must also be the only one heard, because the engine mixes its voices
        // together.
        std::vector<float> out(size_t(frames) * 2);
        output.engine->render(out.data(), frames);
        // 44100 / 441 = 100 frames a period, so the sine peaks at frame 25. The output is
        // interleaved stereo, which puts that frame at out[50] and out[51].
        u32 peak = 25; // a quarter of the 441 Hz period
        f32 in = sample(sound, peak) / 32768.0f;
        return {out[2 * peak] / in, out[2 * peak + 1] / in};
    }

    // Declared before output, so the test device is installed before the output is made and
    // outlives it.
    InstalledTestDevice installed{[] {
        xaudio2::TestDevice device;
        device.sample_rate = 44100;
        return device;
    }()};
    SoundOutput output{""};
    std::vector<SoundVoice*> voices;
    std::vector<std::vector<u32>> banks;
};

TEST_F(SoundVoiceTest, AFlatVoicePlaysItsRecordThroughTheMixer) {
    const SoundRecord& sound = record();
    SoundVoice* flat = voice(sound);
    EXPECT_EQ(flat->channels, 1u);
    EXPECT_EQ(flat->sample_rate, 44100u);
    EXPECT_TRUE(flat->stream_ended()) << "a memory voice has all its audio";
    // Has to be set before update_output, which works the factor into the levels the mixer uses.
    flat->volume_factor = 0.5f;
    flat->update_output(0.016f, Listener{});
    flat->start();
    EXPECT_TRUE(flat->is_playing());
    std::vector<float> out(441 * 2);
    output.engine->render(out.data(), 441);
    for (u32 f = 0; f < 441; ++f) {
        f32 expected = sample(sound, f) / 32768.0f * 0.5f;
        ASSERT_NEAR(out[2 * f], expected, 1.0f / 32768.0f) << f;
        ASSERT_NEAR(out[2 * f + 1], expected, 1.0f / 32768.0f) << f;
    }
    // 4410 frames long: 441 have played.
    EXPECT_NEAR(flat->remaining_time(), (4410.0f - 441.0f) / 44100.0f, 1e-6f);
    // Nine more blocks would reach frame 4410 exactly; the tenth goes past the end.
    for (int i = 0; i < 10; ++i)
        output.engine->render(out.data(), 441);
    EXPECT_FALSE(flat->is_playing());
    EXPECT_EQ(flat->remaining_time(), 0.0f);
}

TEST_F(SoundVoiceTest, DistanceAttenuatesAndTheThreeDAmountBlendsPanningWithTheFlatMix) {
    const SoundRecord& sound = record();
    struct Case {
        const char* what;
        Vector3 at;
        f32 directionality;
        f32 left, right;
    };
    // Range 10 and a linear fall-off: at 5 metres the level is 1/2.
    const f32 half = 0.5f;
    // A source at the right of a stereo layout: hard right at full directionality; panned by
    // the cosine weighted by k otherwise, normalised to the level.
    auto panned = [&](f32 k, u32 channel) {
        // The expected values come from the layout's own pan_point, so the blended case checks the
        // level, position and directionality that reach it, not the formula.
        f32 gains[2];
        output.layout.pan_point(half, {5, 0, 0}, k, gains);
        return gains[channel];
    };
    const Case cases[] = {
        {"flat at its attenuated level", {5, 0, 0}, 0.0f, half, half},
        {"fully directional", {5, 0, 0}, 1.0f, 0.0f, half},
        {"a mono voice pans by the weighted cosine",
         {5, 0, 0},
         0.5f,
         panned(0.5f, 0),
         panned(0.5f, 1)},
        {"beyond its range", {20, 0, 0}, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SoundVoice* placed = voice(sound);
        placed->positional = 1;
        placed->range = 10.0f;
        placed->directionality = c.directionality;
        // Row 3 of the pose is the translation. With range 10, x = 5 gives 1 - 5 / 10 = 0.5 and x
        // = 20 gives 0.
        placed->pose.m[3][0] = c.at.x;
        placed->pose.m[3][1] = c.at.y;
        placed->update_output(0.016f, Listener{});
        placed->start();
        std::vector<f32> heard = gains(sound);
        EXPECT_NEAR(heard[0], c.left, 2e-3f) << c.what;
        EXPECT_NEAR(heard[1], c.right, 2e-3f) << c.what;
        // Being out of range silences a voice without ending it.
        EXPECT_TRUE(placed->is_playing()) << c.what;
        // The next case renders through the same engine, so this voice must be gone first. It was
        // the last one listed, so pop_back keeps TearDown from destroying it twice.
        output.destroy_voice(placed);
        voices.pop_back();
    }
}

TEST_F(SoundVoiceTest, ADistanceCurveReplacesTheLinearFallOff) {
    const SoundRecord& sound = record();
    const CurveKey keys[] = {{0, 1}, {0.5f, 0.25f}, {1, 0}};
    // Keys pair distance / range with a level: 5 of 10 falls on the key at 0.5 and gives 0.25,
    // where the linear fall-off would give 0.5.
    DistanceCurveContext curve{keys, 3};
    EXPECT_EQ(distance_curve_attenuation(&curve, 11.0f, 10.0f, {}), 0.0f);
    EXPECT_NEAR(distance_curve_attenuation(&curve, 5.0f, 10.0f, {}), 0.25f, 1e-6f);

    SoundVoice* placed = voice(sound);
    placed->positional = 1;
    placed->range = 10.0f;
    placed->directionality = 0.0f;
    placed->attenuation = distance_curve_attenuation;
    // The voice gets the context's bytes, which still point at keys, so that array must live as
    // long as the voice is updated.
    std::memcpy(placed->attenuation_context, &curve, sizeof curve);
    placed->pose.m[3][1] = 5.0f;
    placed->update_output(0.016f, Listener{});
    placed->start();
    // The distance filter is at work too, so only roughly the curve's level.
    EXPECT_NEAR(gains(sound)[0], 0.25f, 0.05f);
}

TEST_F(SoundVoiceTest, ACompletedFadeOutStopsTheVoiceInTheSameFrame) {
    // The voice loops and nothing is rendered, so only the fade can end it. Two steps of 0.05 over
    // 0.1 take fade_out to 0.5 and then 1, and the update that reaches 1 stops the voice.
    SoundVoice* fading = voice(record(), true);
    fading->own_fade.fade_out_remaining = 0.1f;
    fading->own_fade.fade_out_delay = 0.0f;
    fading->start();
    fading->update_output(0.05f, Listener{});
    EXPECT_TRUE(fading->is_playing());
    fading->update_output(0.05f, Listener{});
    EXPECT_FALSE(fading->is_playing());
}

TEST_F(SoundVoiceTest, ALoopingVoiceNeverRunsOut) {
    // 0.01 seconds are 441 frames, so each render below plays the sound once through.
    SoundVoice* looping = voice(record(0.01f), true);
    looping->update_output(0.016f, Listener{});
    looping->start();
    std::vector<float> out(441 * 2);
    for (int i = 0; i < 5; ++i)
        output.engine->render(out.data(), 441);
    EXPECT_TRUE(looping->is_playing());
    EXPECT_EQ(looping->remaining_time(), INFINITY) << "an endless voice never runs out";
}

TEST_F(SoundVoiceTest, PausedVoicesAreSilentAndStillPlaying) {
    const SoundRecord& sound = record();
    SoundVoice* paused = voice(sound);
    paused->update_output(0.016f, Listener{});
    paused->pause();
    paused->start();
    EXPECT_EQ(gains(sound)[0], 0.0f) << "start does not undo a pause";
    // With the render above this makes 21 x 441 = 9261 frames, more than twice the sound's 4410.
    // Had the position moved during the pause, the voice would have run out.
    for (int i = 0; i < 20; ++i)
        gains(sound);
    EXPECT_TRUE(paused->is_playing());
    paused->resume();
    EXPECT_NEAR(gains(sound)[0], 1.0f, 1e-3f) << "plays again, from where it was";
    EXPECT_FALSE(paused->paused);
}

TEST_F(SoundVoiceTest, StreamVoicesTakeBuffersUntilTheirStreamEnds) {
    xaudio2::WaveFormat stereo{xaudio2::format_pcm, 2, 44100, 44100 * 4, 4, 16, 0};
    SoundVoice* stream = output.create_stream_voice(stereo, no_index, false);
    ASSERT_NE(stream, nullptr);
    voices.push_back(stream);
    EXPECT_EQ(stream->channel_speakers[0], u32(front_left));
    EXPECT_EQ(stream->channel_speakers[1], u32(front_right));
    std::vector<u8> buffer(8 + 441 * 4, 0);
    // A buffer starts with two words: the byte offset of its audio, here just past this 8-byte
    // header, and the audio's size, 441 frames of 4 bytes.
    const u32 header[2] = {8, 441 * 4};
    std::memcpy(buffer.data(), header, sizeof header);
    stream->submit(buffer.data());
    EXPECT_EQ(stream->buffers_queued(), 1u);
    stream->update_output(0.016f, Listener{});
    stream->start();
    std::vector<float> out(882 * 2);
    // Twice the 441 frames queued, so the voice runs dry. It still counts as playing, since only
    // end_stream says that no more buffers will come.
    output.engine->render(out.data(), 882);
    EXPECT_TRUE(stream->is_playing()) << "the stream has not ended";
    stream->end_stream();
    EXPECT_FALSE(stream->is_playing());
    EXPECT_EQ(stream->remaining_time(), 0.0f);
}

TEST_F(SoundVoiceTest, ALostOutputMakesNoVoicesAndFreesTheOnesItHas) {
    SoundVoice* playing = voice(record(), false, true);
    playing->update_output(0.016f, Listener{});
    playing->start();
    output.lost.store(1);
    EXPECT_EQ(output.create_memory_voice(record(), false, false), nullptr);
    // The layer's voice is left to the engine, which frees it when the output shuts down (the
    // leak checker would see it otherwise).
    output.destroy_voice(playing);
    // The voice is already destroyed, so TearDown must not find it in the list.
    voices.clear();
    // Called while banks still exists; the output member itself is destroyed only after it.
    output.shutdown();
}

} // namespace
} // namespace korvalin
