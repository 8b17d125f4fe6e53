#include "sound/vorbis_decoder.h"

#include "tests/sound/stream_fixture.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/wave_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

namespace writer = data_writer;
using test::audio_of;

std::string fixture(const char* name) {
    return writer::read_file(std::string(KORVALIN_SOUND_FIXTURES) + "/" + name);
}

const char* const stereo_ogg = "tone_440hz_stereo_44100.ogg";
const char* const mono_ogg = "tone_440hz_mono_48000.ogg";

// A record kept 4-byte aligned, as a resource would be.
struct Record {
    explicit Record(const std::string& bytes) : words((bytes.size() + 3) / 4) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    const SoundRecord& sound() const { return *reinterpret_cast<const SoundRecord*>(words.data()); }
    std::vector<u32> words;
};

std::vector<i16> samples_of(const std::string& audio) {
    std::vector<i16> out(audio.size() / 2);
    std::memcpy(out.data(), audio.data(), out.size() * 2);
    return out;
}

// Root mean square difference from the tone the fixture was encoded from, relative to its
// amplitude: a lossy codec at its lowest quality stays well under a tenth.
f64 tone_error(const std::string& audio, u32 channels, u32 rate) {
    std::vector<i16> got = samples_of(audio);
    std::vector<i16> want = samples_of(
        writer::tone(440, f32(got.size() / channels) / rate, rate, u16(channels)).samples);
    f64 sum = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        sum += f64(got[i] - want[i]) * (got[i] - want[i]);
    return std::sqrt(sum / f64(got.size())) / (0.5 * 32767);
}

// Pulls blocks until the end; every block's frame count is kept.
std::string decode_all(StreamSource& source, std::vector<u32>* frames = nullptr) {
    std::string audio;
    for (u64 calls = 0; calls < 100000000; ++calls) {
        StreamBuffer buffer = source.next_buffer();
        if (!buffer.block && !buffer.finished)
            std::this_thread::yield();
        if (buffer.block) {
            audio += audio_of(buffer);
            if (frames)
                frames->push_back(static_cast<const SoundRecord*>(buffer.block)->frames);
        }
        if (buffer.finished)
            return audio;
    }
    ADD_FAILURE() << "the stream never ended";
    return audio;
}

TEST(ConvertToInt16, ScalesRoundsToEvenAndClamps) {
    struct Case {
        f32 in;
        i16 out;
    };
    const Case cases[] = {{1.0f, 32767},     {-1.0f, -32768},   {0.5f, 16384},
                          {2.0f, 32767},     {-3.0f, -32768},   {0.0f, 0},
                          {2.5f / 32768, 2}, {3.5f / 32768, 4}, {-2.5f / 32768, -2},
                          {std::nanf(""), 0}};
    for (const Case& c : cases) {
        const f32* planar[1] = {&c.in};
        i16 out = 7;
        EXPECT_EQ(convert_to_int16(1, planar, &out, 1), &out + 1);
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Channels are interleaved.
    const f32 left[2] = {0.25f, 0.5f};
    const f32 right[2] = {-0.25f, -0.5f};
    const f32* planar[2] = {left, right};
    i16 out[4];
    convert_to_int16(2, planar, out, 2);
    EXPECT_EQ(std::vector<i16>(out, out + 4), (std::vector<i16>{8192, -8192, 16384, -16384}));
}

TEST(VorbisPingPongDecoder, DecodesTheWholeSoundInTenthsOfASecond) {
    Record record(writer::vorbis_sound_record(fixture(stereo_ogg), fixture(stereo_ogg).size()));
    ASSERT_EQ(record.sound().frames, 22050u);
    std::string reference;
    for (u32 workers : {1u, 8u}) {
        test::JobPool jobs(workers);
        VorbisPingPongDecoder decoder(jobs.jobs, record.sound(), 0.1f, 0, default_allocator(), 0);
        EXPECT_EQ(decoder.format().format_tag, 1u);
        EXPECT_EQ(decoder.format().block_align, 4u);
        std::vector<u32> frames;
        std::string audio = decode_all(decoder, &frames);
        // Half a second is five whole blocks of 4410 frames (17640 audio bytes).
        EXPECT_EQ(frames, std::vector<u32>(5, 4410));
        EXPECT_EQ(audio.size(), 22050u * 4);
        EXPECT_LT(tone_error(audio, 2, 44100), 0.1);
        if (reference.empty())
            reference = audio;
        EXPECT_EQ(audio, reference) << workers << " workers";
    }
}

TEST(VorbisPingPongDecoder, ALoopGoesOnFromTheStartAfterThePartialLastBlock) {
    Record record(writer::vorbis_sound_record(fixture(stereo_ogg), fixture(stereo_ogg).size()));
    test::JobPool jobs(2);
    // Blocks of 3087 frames: seven whole ones and 441 frames.
    VorbisPingPongDecoder decoder(jobs.jobs, record.sound(), 0.07f, 1, default_allocator(), 0);
    std::vector<std::string> blocks;
    while (blocks.size() < 24) {
        StreamBuffer buffer = decoder.next_buffer();
        ASSERT_EQ(buffer.finished, 0u);
        if (buffer.block)
            blocks.push_back(audio_of(buffer));
        else
            std::this_thread::yield();
    }
    for (size_t i : {7u, 15u, 23u})
        EXPECT_EQ(blocks[i].size(), 441u * 4) << i;
    // The pass after the partial block starts over: the same audio, to the codec's precision.
    std::vector<i16> first = samples_of(blocks[0]);
    std::vector<i16> again = samples_of(blocks[8]);
    ASSERT_EQ(first.size(), again.size());
    f64 sum = 0;
    for (size_t i = 0; i < first.size(); ++i)
        sum += f64(first[i] - again[i]) * (first[i] - again[i]);
    EXPECT_LT(std::sqrt(sum / f64(first.size())), 0.05 * 16384);
}

TEST(VorbisPingPongDecoder, DestroyingAtOnceLetsTheOpenJobFinish) {
    Record record(writer::vorbis_sound_record(fixture(stereo_ogg), fixture(stereo_ogg).size()));
    test::JobPool jobs(1);
    for (int pulls : {0, 1, 3}) {
        auto* decoder = make_object<VorbisPingPongDecoder>(
            default_allocator(), jobs.jobs, record.sound(), 0.1f, 1, default_allocator(), 0);
        for (int i = 0; i < pulls; ++i)
            decoder->next_buffer();
        delete_object(default_allocator(), decoder);
    }
}

// Damages that the opening must refuse: a byte at an offset of the first page or of the
// identification packet that follows its 28-byte header (with one segment), or a stream the
// writer damages.
struct Damage {
    const char* what;
    size_t at;
    char byte;
    std::string (*damage)(const std::string& ogg) = nullptr;

    std::string applied(const std::string& ogg) const {
        if (damage)
            return damage(ogg);
        std::string bytes = ogg;
        bytes[at] = byte;
        return bytes;
    }
};
const Damage header_damages[] = {
    {"capture pattern", 0, 'X'},
    {"nine channels", 28 + 11, 9},
    {"one channel in a stereo record", 28 + 11, 1},
    {"long blocks shorter than short ones", 28 + 28, char(0x8B)},
    {"blocks of 2^15 samples", 28 + 28, char(0xF8)},
    {"no framing bit", 28 + 29, 0},
    // The next comment's length would be read beyond the packet, where the decoder library reads
    // bytes of 0xFF and then writes that many bytes: refused before the library sees it.
    {"a comment count running past its packet", 0, 0, writer::ogg_vorbis_comments_past_packet},
};

TEST(VorbisPingPongDecoder, DataThatCannotBeOpenedEndsTheStreamAtOnce) {
    std::string ogg = fixture(stereo_ogg);
    test::JobPool jobs(1);
    for (const Damage& damage : header_damages) {
        std::string bytes = damage.applied(ogg);
        Record record(writer::vorbis_sound_record(ogg, ogg.size()));
        std::memcpy(reinterpret_cast<u8*>(record.words.data()) + 68, bytes.data(), bytes.size());
        VorbisPingPongDecoder decoder(jobs.jobs, record.sound(), 0.1f, 1, default_allocator(), 0);
        std::vector<u32> frames;
        EXPECT_EQ(decode_all(decoder, &frames), "") << damage.what;
        EXPECT_TRUE(frames.empty()) << damage.what;
    }
}

TEST(VorbisPingPongDecoder, ALoopOverDamagedDataEnds) {
    std::string ogg = fixture(stereo_ogg);
    ogg[ogg.rfind("OggS")] = 'X'; // the last page cannot be found
    Record record(writer::vorbis_sound_record(fixture(stereo_ogg), ogg.size()));
    std::memcpy(reinterpret_cast<u8*>(record.words.data()) + 68, ogg.data(), ogg.size());
    test::JobPool jobs(1);
    VorbisPingPongDecoder decoder(jobs.jobs, record.sound(), 0.1f, 1, default_allocator(), 0);
    std::string audio = decode_all(decoder);
    EXPECT_LT(audio.size(), 22050u * 4);
}

// The writer reads the identification header from the first page's body: a file cut inside that
// body, or anywhere else, is refused without reading past it.
TEST(OggVorbisInfo, RefusesStreamsCutInsideAPage) {
    const std::string ogg = fixture(mono_ogg);
    for (size_t cut : {size_t(30), size_t(40), ogg.size() - 1}) {
        std::string piece = ogg.substr(0, cut);
        piece.shrink_to_fit();
        EXPECT_THROW(writer::ogg_vorbis_info(piece), std::invalid_argument) << cut;
    }
}

// ---------------------------------------------------------------------------------------------

class VorbisStreamTest : public test::BankStreamTest {
protected:
    // The header pages in the record, the rest in the companion.
    void write_ogg(const std::string& ogg) {
        size_t head = writer::ogg_vorbis_info(ogg).header_bytes;
        write_sound(writer::vorbis_sound_record(ogg, head), ogg.substr(head));
    }

    VorbisPingPongStreamDecoder* make(JobDispatcher& jobs, u8 loop) {
        return make_object<VorbisPingPongStreamDecoder>(
            default_allocator(), jobs, resources.manager(), sound(), 0, bank(), 16,
            u32(companion.size()), 0.5f, loop, default_allocator(), 0);
    }
};

TEST_F(VorbisStreamTest, FillsHalfSecondBlocksFromTheRecordAndTheCompanion) {
    std::string ogg = fixture(mono_ogg);
    write_ogg(ogg);
    ASSERT_EQ(sound().frames, 57600u);
    disk.proceed.set();
    Record whole(writer::vorbis_sound_record(ogg, ogg.size()));
    for (u32 workers : {1u, 8u}) {
        test::JobPool jobs(workers);
        VorbisPingPongStreamDecoder* decoder = make(jobs.jobs, 0);
        std::vector<u32> frames;
        std::string audio = decode_all(*decoder, &frames);
        delete_object(default_allocator(), decoder);
        ASSERT_GE(frames.size(), 3u);
        for (size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_GE(frames[i] * 2, 48000u); // the target: 48000 x 0.5 x 2 + 68 = 48068
        EXPECT_EQ(audio.size(), 57600u * 2);
        EXPECT_LT(tone_error(audio, 1, 48000), 0.1);

        // The same samples as decoding the whole data from memory, to a rounding step.
        VorbisPingPongDecoder in_memory(jobs.jobs, whole.sound(), 0.1f, 0, default_allocator(), 0);
        std::vector<i16> a = samples_of(audio);
        std::vector<i16> b = samples_of(decode_all(in_memory));
        ASSERT_EQ(a.size(), b.size());
        int worst = 0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LE(worst, 1);
    }
}

TEST_F(VorbisStreamTest, WaitsForTheFileAndLoopsWithoutEnding) {
    write_ogg(fixture(mono_ogg));
    test::JobPool jobs(2);
    VorbisPingPongStreamDecoder* decoder = make(jobs.jobs, 1);
    disk.entered.wait();
    for (int i = 0; i < 5; ++i) {
        StreamBuffer buffer = decoder->next_buffer();
        EXPECT_EQ(buffer.block, nullptr);
        EXPECT_EQ(buffer.finished, 0u);
    }
    disk.proceed.set();
    u64 frames = 0;
    for (int blocks = 0; blocks < 8;) {
        StreamBuffer buffer = decoder->next_buffer();
        ASSERT_EQ(buffer.finished, 0u);
        if (buffer.block) {
            frames += static_cast<const SoundRecord*>(buffer.block)->frames;
            ++blocks;
        }
    }
    EXPECT_GT(frames, 3u * 57600);
    delete_object(default_allocator(), decoder);
}

TEST_F(VorbisStreamTest, DamagedDataEndsTheStream) {
    std::string ogg = fixture(mono_ogg);
    test::JobPool jobs(1);
    disk.proceed.set();
    for (const Damage& damage : header_damages) {
        if (!damage.damage && damage.at == 28 + 11 && damage.byte == 1)
            continue; // the mono fixture has one channel
        std::string bytes = damage.applied(ogg);
        write_ogg(ogg);
        std::memcpy(reinterpret_cast<u8*>(record.data()) + 68, bytes.data(), sound().audio_size);
        for (u8 loop : {0, 1}) {
            VorbisPingPongStreamDecoder* decoder = make(jobs.jobs, loop);
            EXPECT_EQ(decode_all(*decoder), "") << damage.what;
            delete_object(default_allocator(), decoder);
        }
    }
    // Destroyed before the open job ever ran.
    delete_object(default_allocator(), make(jobs.jobs, 1));
}

} // namespace
} // namespace korvalin
