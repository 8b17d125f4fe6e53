/*
 * Checks two ways of supplying a voice with blocks of audio: one reads a sound from its record and
 * a companion file, the other passes on data that a producer feeds through a ring. Both are polled
 * with next_buffer, which gives a block, or neither a block nor finished while nothing is ready,
 * or finished at the end. Blocks are laid out as a SoundRecord, with the audio behind a 68-byte
 * header. The file tests hold the disk back with the gates entered and proceed; the feed tests
 * need no disk.
 */
#include "sound/stream_source.h"

#include "tests/sound/stream_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin {
namespace {

namespace writer = data_writer;

using test::audio_of;

// Fills in the derived sizes: 2 channels of 16 bits at 44100 make frames of 2 * 16 / 8 = 4 bytes
// and 176400 bytes a second. Nothing is checked, so tests can also build formats that no voice
// plays.
SoundFormat pcm_format(u16 channels, u32 rate, u16 bits) {
    return {1, channels, rate, rate * channels * bits / 8, u16(channels * bits / 8), bits, 0};
}

TEST(FileStreamSource, BlocksAreTheSecondsOfAudioRaisedToAMultipleOf2048) {
    struct Case {
        SoundFormat format;
        f32 seconds;
        u32 bytes;
    };
    // The first case is 44100 * 4 * 0.4 = 70560 bytes, raised to 35 * 2048. The last asks for
    // 3200000 bytes a second over a million seconds, far beyond 32 bits. A result of 0 thus means
    // either no time or too much.
    const Case cases[] = {
        {pcm_format(2, 44100, 16), 0.4f, 71680}, // 70560 raised
        {pcm_format(1, 10240, 16), 0.4f, 8192},  // an exact multiple stays
        {pcm_format(1, 8000, 8), 0.0f, 0},
        {pcm_format(8, 200000, 16), 1e6f, 0}, // would overflow: refused
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileStreamSource::block_size(c.format, c.seconds), c.bytes)
            << c.format.channels << " " << c.format.sample_rate << " " << c.seconds;
}

// A record holding the head of a sound in memory, its rest in the bank's companion.
class FileStreamTest : public test::BankStreamTest {
protected:
    // Hides the fixture's write_sound and calls it. Writing a sound can move the record's memory,
    // which sources hand out in place, so a source made from an earlier sound must be gone before
    // the next call.
    void write_sound(const std::string& audio, size_t head, const SoundFormat& format) {
        writer::Pcm pcm;
        pcm.channels = format.channels;
        pcm.rate = format.sample_rate;
        pcm.bits = format.bits_per_sample;
        pcm.samples = audio.substr(0, head);
        BankStreamTest::write_sound(writer::sound_record(pcm, true), audio.substr(head));
    }

    // The region starts at 16, behind the companion's filler bytes. A region_size of 0 stands for
    // the companion's real length; a larger one imitates a bank that promises more than the file
    // has.
    FileStreamSource* make(f32 seconds, bool loop, u32 region_size = 0) {
        return make_file_stream_source(
            default_allocator(), default_allocator(), resources.manager(), sound(), 0, bank(), 16,
            region_size ? region_size : u32(companion.size()), seconds, loop);
    }
};

TEST_F(FileStreamTest, HandsOutTheRecordThenTheStreamAndTheRecordAgainWhenLooping) {
    std::string audio = test::counting_bytes(26000);
    write_sound(audio, 1000, pcm_format(1, 44100, 16));
    // The gate is opened beforehand because pull spins until it gets something, which would be for
    // ever if the file stayed shut.
    disk.proceed.set();
    for (bool loop : {false, true}) {
        FileStreamSource* source = make(0.1f, loop); // 8820 bytes raised to 10240
        ASSERT_TRUE(source);
        StreamBuffer first = pull(*source);
        // The record is handed out in place and not copied, hence the comparison of addresses.
        EXPECT_EQ(first.block, &sound());
        std::string played = audio_of(first);
        std::vector<u32> sizes;
        // The companion holds 26000 - 1000 = 25000 bytes: 10240 + 10240 + 4520. The short last
        // block still comes with finished at 0; the end is reported by a later, empty buffer.
        for (int i = 0; i < 3; ++i) {
            StreamBuffer buffer = pull(*source);
            ASSERT_TRUE(buffer.block);
            ASSERT_EQ(buffer.finished, 0u);
            const SoundRecord* block = static_cast<const SoundRecord*>(buffer.block);
            EXPECT_EQ(block->audio_offset, 68u);
            EXPECT_EQ(block->frames, block->audio_size / 2);
            EXPECT_EQ(block->format.sample_rate, 44100u);
            sizes.push_back(block->audio_size);
            played += audio_of(buffer);
        }
        EXPECT_EQ(sizes, (std::vector<u32>{10240, 10240, 4520}));
        EXPECT_EQ(played, audio);
        StreamBuffer after = pull(*source);
        // A loop goes back to the record and not to the companion, since the first 1000 bytes of
        // the sound exist only in the record.
        if (loop) {
            EXPECT_EQ(after.block, &sound());
            EXPECT_EQ(audio_of(pull(*source)), companion.substr(0, 10240));
        } else {
            EXPECT_EQ(after.block, nullptr);
            EXPECT_EQ(after.finished, 1u);
        }
        delete_object(default_allocator(), source);
    }
}

TEST_F(FileStreamTest, WaitsForTheOpenAndEndsAtAShortCompanion) {
    test::LogCapture log;
    std::string audio = test::counting_bytes(6000);
    write_sound(audio, 0, pcm_format(2, 22050, 16));
    // The bank names more stream bytes than the companion has.
    FileStreamSource* source = make(0.1f, false, 20000);
    ASSERT_TRUE(source);
    // Once entered is set, the open has reached the disk and is held there. The loop calls
    // next_buffer directly because pull would not return while the gate is shut.
    disk.entered.wait();
    for (int i = 0; i < 5; ++i) {
        StreamBuffer buffer = source->next_buffer();
        EXPECT_EQ(buffer.block, nullptr);
        EXPECT_EQ(buffer.finished, 0u);
    }
    disk.proceed.set();
    // With a head of 0 the record has no audio and is not handed out, so the first block is
    // already the companion's. It holds the 6000 bytes there are, though a full block would be
    // 10240, and 20000 - 6000 = 14000 are reported missing.
    StreamBuffer block = pull(*source);
    EXPECT_EQ(audio_of(block), audio);
    StreamBuffer end = pull(*source);
    EXPECT_EQ(end.block, nullptr);
    EXPECT_EQ(end.finished, 1u);
    EXPECT_TRUE(log.contains("ends 14000 bytes early"));
    delete_object(default_allocator(), source);
}

TEST_F(FileStreamTest, DestroyingBeforeTheOpenCompletesCancelsIt) {
    write_sound(test::counting_bytes(3000), 0, pcm_format(1, 44100, 16));
    FileStreamSource* source = make(0.4f, true);
    ASSERT_TRUE(source);
    disk.entered.wait();
    // The gate opens only after this line, so destroying the source must not wait for the open to
    // complete, and the open must then cope with its source being gone.
    delete_object(default_allocator(), source);
    disk.proceed.set();
}

TEST_F(FileStreamTest, AFormatNoVoicePlaysMakesNoSource) {
    // Refused in turn are no channels, nine channels, 24 bits, and rates of 500 and 400000.
    const SoundFormat formats[] = {pcm_format(0, 44100, 16), pcm_format(9, 44100, 16),
                                   pcm_format(2, 44100, 24), pcm_format(1, 500, 16),
                                   pcm_format(1, 400000, 16)};
    for (const SoundFormat& format : formats) {
        test::LogCapture log;
        write_sound(std::string(64, 'a'), 0, pcm_format(1, 44100, 16));
        // Word 12 is byte 48, where the record keeps its format. Nothing else of the playable
        // record is changed, so the refusal comes from the format alone.
        std::memcpy(&record[12], &format, sizeof format);
        EXPECT_EQ(make(0.4f, false), nullptr) << format.channels << " " << format.bits_per_sample;
        EXPECT_TRUE(log.contains("no voice can play"));
    }
}

// ---------------------------------------------------------------------------------------------

std::string fed(char fill, u32 n) {
    return std::string(n, fill);
}

TEST(FeedStreamSource, BlocksCarryTheFormatAndTheirSampleCount) {
    FeedStreamSource* source = make_feed_stream_source(default_allocator(), 1, 11025, 16, 3, 4096);
    ASSERT_TRUE(source);
    const SoundRecord* header = static_cast<const SoundRecord*>(source->format_block());
    // The format block exists before anything is fed, and its frame count is the rate times the 3
    // passed above, 33075. A data block counts only its own frames: 882 / 2 = 441.
    EXPECT_EQ(header->frames, 11025u * 3);
    EXPECT_EQ(header->format.block_align, 2u);
    EXPECT_EQ(source->owner_allocator(), &default_allocator());

    EXPECT_EQ(source->next_buffer().block, nullptr);
    std::string data = test::counting_bytes(882);
    source->feed(data.data(), 882);
    StreamBuffer buffer = source->next_buffer();
    ASSERT_TRUE(buffer.block);
    const SoundRecord* block = static_cast<const SoundRecord*>(buffer.block);
    EXPECT_EQ(block->audio_offset, 68u);
    EXPECT_EQ(block->audio_size + block->audio_offset, 950u);
    EXPECT_EQ(block->frames, 441u);
    EXPECT_EQ(block->format.sample_rate, 11025u);
    EXPECT_EQ(audio_of(buffer), data);
    // Released at the next call; nothing else is queued.
    EXPECT_EQ(source->next_buffer().block, nullptr);
    delete_object(default_allocator(), source);
}

TEST(FeedStreamSource, BlocksCountFramesOfEveryChannel) {
    struct Case {
        u32 channels, bits, bytes, frames;
    } cases[] = {{2, 16, 880, 220}, {6, 16, 1200, 100}, {2, 8, 400, 200}, {1, 8, 300, 300}};
    // A frame has one sample of every channel, so the count is bytes / (channels * bits / 8): 1200
    // / (6 * 2) = 100. Leaving out the channels would give 600.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels of " << c.bits << " bits");
        FeedStreamSource* source =
            make_feed_stream_source(default_allocator(), c.channels, 11025, c.bits, -1, 4096);
        ASSERT_TRUE(source);
        std::string data = test::counting_bytes(c.bytes);
        source->feed(data.data(), c.bytes);
        StreamBuffer buffer = source->next_buffer();
        ASSERT_TRUE(buffer.block);
        EXPECT_EQ(static_cast<const SoundRecord*>(buffer.block)->frames, c.frames);
        delete_object(default_allocator(), source);
    }
}

TEST(FeedStreamSource, ANullFeedEndsTheStreamWithBlocksStillQueued) {
    FeedStreamSource* source =
        make_feed_stream_source(default_allocator(), 1, 11025, 16, -1, 44100);
    // The string made by fed is gone at the end of the statement, so feed must copy the bytes
    // before it returns.
    source->feed(fed('a', 100).data(), 100);
    source->feed(fed('b', 100).data(), 100);
    EXPECT_EQ(audio_of(source->next_buffer()), fed('a', 100));
    // 'b' is still queued but is not handed out: a null feed cuts the stream off at the next call
    // instead of letting the queue drain.
    source->feed(nullptr, 0);
    StreamBuffer end = source->next_buffer();
    EXPECT_EQ(end.block, nullptr);
    EXPECT_EQ(end.finished, 1u);
    delete_object(default_allocator(), source);
}

TEST(FeedStreamSource, WrapsAroundAndDropsWhatDoesNotFit) {
    test::LogCapture log;
    // Blocks of 1068 bytes: three fit in 4000, a fourth only once the first two are released.
    FeedStreamSource* source = make_feed_stream_source(default_allocator(), 1, 11025, 16, -1, 4000);
    source->feed(fed('x', 5000).data(), 5000); // larger than the ring
    EXPECT_TRUE(log.contains("larger than its ring"));
    for (char c : {'a', 'b', 'c'})
        source->feed(fed(c, 1000).data(), 1000);
    // 'a' lies at 0 to 1068, 'b' up to 2136 and 'c' up to 3204, which leaves 796 bytes at the end,
    // too few for another block. Taking 'b' then releases 'a'.
    EXPECT_EQ(audio_of(source->next_buffer()), fed('a', 1000));
    EXPECT_EQ(audio_of(source->next_buffer()), fed('b', 1000));
    // Counts only blocks refused for lack of free room; the oversized 'x' logs another message and
    // is not among them.
    auto drops = [&log] {
        int n = 0;
        for (const std::string& line : log.lines())
            n += line.find("does not fit its ring") != std::string::npos;
        return n;
    };
    // 'b' is still handed out: from the start of the ring the block would reach it.
    source->feed(fed('d', 1000).data(), 1000);
    // Exactly 1068 bytes are free at the start, yet 'd' is refused: a block that would end where a
    // held one begins counts as reaching it. The same rule drops the first 'f', which would run
    // from 1068 to 2136, where 'c' begins.
    EXPECT_EQ(drops(), 1);
    EXPECT_EQ(audio_of(source->next_buffer()), fed('c', 1000));
    source->feed(fed('e', 1000).data(), 1000); // wraps to the start
    source->feed(fed('f', 1000).data(), 1000); // would reach 'c', still playing
    EXPECT_EQ(drops(), 2);
    // Taking 'e' releases 'c', so 'f' now fits behind 'e' and 'g' behind 'f'.
    EXPECT_EQ(audio_of(source->next_buffer()), fed('e', 1000));
    source->feed(fed('f', 1000).data(), 1000);
    source->feed(fed('g', 1000).data(), 1000);
    EXPECT_EQ(audio_of(source->next_buffer()), fed('f', 1000));
    EXPECT_EQ(audio_of(source->next_buffer()), fed('g', 1000));
    EXPECT_EQ(source->next_buffer().block, nullptr);
    delete_object(default_allocator(), source);
}

// A producer as the video player and voice chat are: it owns the source until a voice takes it,
// and forgets it when the source's release callback runs.
struct Producer {
    // Null once the source is destroyed, by whichever side; finish relies on this to keep off
    // freed memory.
    FeedStreamSource* source = nullptr;
    int releases = 0;

    static void released(void* context, StreamSource*, u64) {
        Producer* producer = static_cast<Producer*>(context);
        producer->source = nullptr;
        ++producer->releases;
    }
    // The producer's own address is its tag: distinct among living producers and never 0, the
    // value set when a voice takes the source.
    u64 tag() const { return u64(reinterpret_cast<uintptr_t>(this)); }
    void start() {
        source = make_feed_stream_source(default_allocator(), 2, 44100, 16, 10, 0x80000);
        source->set_release_callback(this, released, tag());
    }
    void finish() {
        if (!source)
            return;
        // The end is fed before ownership is checked, because a source that a voice has taken
        // lives on and must still learn that nothing more comes. Only a source that still carries
        // this producer's tag is deleted here, which runs released and clears the pointer.
        source->feed(nullptr, 0);
        if (source->owner_tag() == tag())
            delete_object(*source->owner_allocator(), source);
    }
};

TEST(FeedStreamSource, TheProducersSourceIsDestroyedExactlyOnce) {
    // With voice_first the voice destroys the source and finish finds null; with producer_first
    // finish only ends the stream and the voice destroys it later; with never_attached the tag is
    // still the producer's, so finish destroys it.
    enum Order { voice_first, producer_first, never_attached };
    for (Order order : {voice_first, producer_first, never_attached}) {
        Producer producer;
        producer.start();
        StreamSource* voice_source = nullptr;
        if (order != never_attached) {
            voice_source = producer.source;
            voice_source->set_owner_tag(0); // the sound system takes it
        }
        if (order == voice_first)
            delete_object(*voice_source->owner_allocator(), voice_source);
        // In the voice_first order voice_source dangles by now, so the code below uses it for
        // producer_first alone and otherwise looks at the producer.
        producer.finish();
        if (order == producer_first) {
            EXPECT_EQ(voice_source->next_buffer().finished, 1u);
            delete_object(*voice_source->owner_allocator(), voice_source);
        }
        EXPECT_EQ(producer.releases, 1) << order;
        EXPECT_EQ(producer.source, nullptr);
    }
}

} // namespace
} // namespace korvalin
