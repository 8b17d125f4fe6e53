/*
 * Drives a SoundWorld frame by frame: play hands out an id, update computes levels, starts voices,
 * feeds streams and clears away what has ended, and rendering the engine moves the audio on.
 * Updating and rendering are separate steps, so a test alternates them to let a voice start, play
 * out and disappear. Voices are looked up by id again after such steps, because the lookup gives
 * null once a voice has gone. Compressed sounds also have a decoder in the world's streams, which
 * can outlast its voice until the next update.
 */
#include "sound/sound_world.h"

#include "foundation/text/id_hash.h"
#include "sound/orvella_bank.h"
#include "sound/sound_output.h"
#include "sound/sound_voice.h"
#include "sound/stream_source.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/wave_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

namespace writer = data_writer;

// A "wav" resource, kept 4-byte aligned as the resource manager keeps it.
struct WavResource {
    explicit WavResource(const std::string& bytes) : words((bytes.size() + 3) / 4) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    // The record lies at the very start of the words and is read in place, so the reference is
    // good only while this resource lives.
    const SoundRecord& record() const {
        return *reinterpret_cast<const SoundRecord*>(words.data());
    }
    std::vector<u32> words;
};

WavResource tone_wav(f32 seconds, const std::string& group = "") {
    return WavResource(writer::wav_resource(writer::wave_file(writer::tone(441, seconds)), group));
}

TEST(SoundWorld, WithoutAnOutputOnlyTheMixerVolumesAreKept) {
    test::JobPool jobs(1);
    SoundWorld world(jobs.jobs);
    WavResource wav = tone_wav(0.1f);
    EXPECT_EQ(world.play(wav.record(), {}, 1), 0u);
    // 0 is the id play gives when it makes no voice, so callers may pass it on to these calls
    // without checking.
    world.stop(0);
    world.set_position(0, Matrix4x4::identity());
    world.set_volume(0, 0.5f);
    world.set_mixer_volume(7, 0.5f);
    world.update(0.016f);
    EXPECT_EQ(world.mixer_volume(7), 0.5f);
    EXPECT_TRUE(world.voices.empty());
}

// A SoundWorld with an output on a stereo test device at 44100 Hz.
class SoundWorldTest : public testing::Test {
protected:
    void SetUp() override {
        // Made with the world's allocator because set_output hands it to the world; the fixture
        // does not free it.
        SoundOutput* output = make_object<SoundOutput>(world.allocator, "");
        ASSERT_TRUE(output->initialize());
        world.set_output(output);
    }

    // Peak of the next frames mixed.
    f32 render_peak(u32 frames = 441) {
        // Rendering also moves the playing voices on by this many frames, so the tests use it to
        // pass audio time even when they ignore the peak.
        std::vector<f32> out(size_t(frames) * 2);
        world.output->engine->render(out.data(), frames);
        f32 peak = 0;
        for (f32 v : out)
            peak = std::max(peak, std::fabs(v));
        return peak;
    }

    test::InstalledTestDevice installed{[] {
        xaudio2::TestDevice device;
        device.sample_rate = 44100;
        return device;
    }()};
    // The world refers to this pool, so it is declared first and destroyed after the world.
    test::JobPool jobs{2};
    SoundWorld world{jobs.jobs};
};

TEST_F(SoundWorldTest, AVoiceStartsAfterItsFirstOutputAndGoesWhenItHasPlayed) {
    WavResource wav = tone_wav(0.05f);
    u32 id = world.play(wav.record(), {}, 1);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(world.voice(id));
    EXPECT_EQ(render_peak(), 0.0f) << "not started before its output is computed";
    // The first update computes the voice's levels and then starts it, so it is not heard with
    // levels that were not worked out yet.
    world.update(0.016f);
    EXPECT_GT(render_peak(), 0.1f);
    // 0.05 seconds are 2205 frames, or five blocks of 441. These five and the one above pass the
    // end.
    for (int i = 0; i < 5; ++i)
        render_peak();
    // Rendering only lets the voice run out; it takes an update to remove it.
    world.update(0.016f);
    EXPECT_EQ(world.voice(id), nullptr);
    // Ids are not reused: the first voice is gone, yet the next one gets 2.
    EXPECT_EQ(world.play(wav.record(), {}, 1), 2u);
    world.stop(2);
    EXPECT_EQ(world.voice(2), nullptr);
    // Stopping an id whose voice has gone does nothing.
    world.stop(2);
}

TEST_F(SoundWorldTest, MixerVolumesReachTheVoicesOfTheirGroup) {
    u32 music = IdHash32("music").id;
    WavResource in_group = tone_wav(1, "music");
    WavResource other = tone_wav(1);
    // Set before any voice exists: the table keeps the volume, and voices played later pick it up.
    world.set_mixer_volume(music, 0.25f);
    u32 a = world.play(in_group.record(), {}, 1);
    SoundPlayRequest request;
    request.mixer_group = music; // the request's group wins over the resource's none
    u32 b = world.play(other.record(), request, 1);
    u32 c = world.play(other.record(), {}, 1);
    EXPECT_EQ(world.voice(a)->bus_volume, 0.25f);
    EXPECT_EQ(world.voice(b)->bus_volume, 0.25f);
    EXPECT_EQ(world.voice(c)->bus_volume, 1.0f);

    // The table is ordered by group, not by when a volume was set.
    world.set_mixer_volume(1, 0.5f);
    world.set_mixer_volume(music, 0.75f);
    ASSERT_EQ(world.mixer_volumes.size(), 2u);
    EXPECT_LT(world.mixer_volumes[0].group, world.mixer_volumes[1].group);
    // A group missing from the table counts as 1.0, so the entry can go; the voices already
    // playing still get the new volume.
    world.set_mixer_volume(music, 1.0f);
    EXPECT_EQ(world.mixer_volumes.size(), 1u) << "a volume back at 1.0 leaves the table";
    EXPECT_EQ(world.voice(a)->bus_volume, 1.0f);
    EXPECT_EQ(world.voice(b)->bus_volume, 1.0f);
}

TEST_F(SoundWorldTest, VorbisPlaysThroughADecoderThatGoesWithItsVoice) {
    std::string ogg =
        writer::read_file(std::string(KORVALIN_SOUND_FIXTURES) + "/tone_440hz_stereo_44100.ogg");
    WavResource wav(writer::wav_resource(ogg));
    // This format takes the streamed path, where play adds a stream along with the voice.
    ASSERT_EQ(wav.record().format.format_tag, vorbis_format_tag);
    u32 id = world.play(wav.record(), {}, IdHash64("tone").id);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(world.streams.size(), 1u);
    f32 peak = 0;
    // However slowly the pool runs, the voice plays its half second and ends.
    for (int frame = 0; frame < 1000000 && world.voice(id); ++frame) {
        // 0.01 seconds match the 441 frames render_peak mixes, so world time and audio time keep
        // step.
        world.update(0.01f);
        peak = std::max(peak, render_peak());
        // Gives the pool's threads a chance to decode; until a block is ready the voice has
        // nothing to play.
        std::this_thread::yield();
    }
    EXPECT_GT(peak, 0.1f);
    EXPECT_EQ(world.voice(id), nullptr) << "half a second has played and ended";
    world.update(0.01f);
    EXPECT_TRUE(world.streams.empty());

    SoundPlayRequest loop;
    loop.loop = 1;
    u32 looping = world.play(wav.record(), loop, 1);
    for (int frame = 0; frame < 10; ++frame) {
        world.update(0.01f);
        render_peak();
    }
    // Stopping leaves the stream in the table; the next update drops it with its decoder.
    world.stop(looping);
    EXPECT_EQ(world.streams.size(), 1u);
    world.update(0.01f);
    EXPECT_TRUE(world.streams.empty());
}

// Hands out one block of 16-bit stereo PCM together with the end of the stream, as a streaming
// decoder does when its data runs out inside the last block.
class LastBlockSource final : public StreamSource {
public:
    // Two header words, then 441 words that each hold one stereo frame of two 16-bit samples.
    // 0x4000 is 16384, and 16384 / 32768 = 0.5.
    LastBlockSource() : block(2 + 441, 0) {
        block[0] = 8;       // audio offset
        block[1] = 441 * 4; // audio bytes
        for (u32 i = 2; i < block.size(); ++i)
            block[i] = 0x40004000u; // both channels at half scale
    }
    StreamBuffer next_buffer() override {
        // The end is flagged on every call, but the block comes only with the first; handed
        // changes after the buffer is built.
        StreamBuffer out{handed ? nullptr : block.data(), 1};
        handed = 1;
        return out;
    }
    std::vector<u32> block;
    u32 handed = 0;
};

TEST_F(SoundWorldTest, AStreamsLastBlockPlaysWhenItComesWithTheEnd) {
    std::string ogg =
        writer::read_file(std::string(KORVALIN_SOUND_FIXTURES) + "/tone_440hz_stereo_44100.ogg");
    WavResource wav(writer::wav_resource(ogg));
    u32 id = world.play(wav.record(), {}, 1);
    ASSERT_EQ(world.streams.size(), 1u);
    // The replacement goes in before the first update, so the voice is fed from it alone. It uses
    // the same allocator because the world deletes the decoder later.
    delete_object(world.allocator, world.streams[0].decoder);
    world.streams[0].decoder = make_object<LastBlockSource>(world.allocator);

    world.update(0.01f);
    SoundVoice* fed = world.voice(id);
    ASSERT_TRUE(fed);
    // One update has to queue the block and also note the end. If the end made it skip the block,
    // those 441 frames would be lost.
    EXPECT_TRUE(fed->stream_ended());
    EXPECT_EQ(fed->buffers_queued(), 1u);
    // This render plays the whole block at half scale, so the peak should be near 0.5.
    EXPECT_GT(render_peak(), 0.4f);
    for (int frame = 0; frame < 4 && world.voice(id); ++frame) {
        render_peak();
        world.update(0.01f);
    }
    EXPECT_EQ(world.voice(id), nullptr) << "the voice ends after its last block";
}

} // namespace
} // namespace korvalin
