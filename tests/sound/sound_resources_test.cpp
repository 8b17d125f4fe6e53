/*
 * Checks that the loaders for "wav" and sound environment resources accept well-formed bytes and
 * refuse damaged ones. Each test has the data writer make a good resource, then changes a word or
 * the length and expects a null result and a logged reason. The "wav" check is also called
 * directly, to compare its exact fault text.
 */
#include "sound/sound_resources.h"

#include "foundation/memory/memory_globals.h"
#include "platform/xaudio2/reverb.h"
#include "sound/orvella_bank.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/wave_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

namespace writer = data_writer;

const u64 name = 7;

void* load(void* (*loader)(void*, const u64*, InputArchive&, Allocator&, RenderResourceContext*,
                           const EntryProperties*),
           const std::string& bytes) {
    InputArchive archive = test::memory_archive(bytes, default_allocator());
    return loader(nullptr, &name, archive, default_allocator(), nullptr, nullptr);
}

// Takes the bytes by value, so the good resource stays intact for the next case and calls can be
// nested to change two words.
std::string with_u32(std::string bytes, size_t offset, u32 value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
    return bytes;
}

// The World and flow read a "wav" in place: offsets that leave its bytes must not get that far.
TEST(SoundResources, WavRecordsAreCheckedWhole) {
    std::string good = writer::wav_resource(writer::wave_file(writer::tone(441, 0.01f)), "");
    const u32 size = u32(good.size());
    u32 audio_offset;
    std::memcpy(&audio_offset, good.data(), sizeof audio_offset);
    // Word 0 is the audio's offset and word 4 its size. In the wrapping case 0xFFFFFFF0 + 0x20 is
    // 0x10 in 32 bits, which would look like an end inside the file, so the sum must not be taken
    // in a u32.
    struct Case {
        const char* what;
        std::string bytes;
        const char* fault; // null: accepted
    } cases[] = {
        {"as written", good, nullptr},
        {"short record", good.substr(0, sound_record_size - 1), "shorter than a sound record"},
        {"audio inside the record", with_u32(good, 0, 8), "audio overlaps the record"},
        {"audio to the last byte", with_u32(good, 4, size - audio_offset), nullptr},
        {"audio one byte past", with_u32(good, 4, size - audio_offset + 1),
         "audio runs past the end"},
        {"audio past the end", with_u32(good, 4, size), "audio runs past the end"},
        {"offset wrapping u32", with_u32(with_u32(good, 0, 0xFFFFFFF0u), 4, 0x20),
         "audio runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* fault = check_wav_resource(c.bytes.data(), c.bytes.size());
        if (c.fault) {
            ASSERT_NE(fault, nullptr);
            EXPECT_STREQ(fault, c.fault);
        } else {
            EXPECT_EQ(fault, nullptr);
        }
    }
    test::LogCapture log;
    void* loaded = load(load_wav_resource, good);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::memcmp(loaded, good.data(), good.size()), 0);
    // A loaded resource belongs to the caller and goes back to the allocator that was passed to
    // the loader. A refused one is null and leaves nothing to free.
    default_allocator().deallocate(loaded);
    EXPECT_EQ(load(load_wav_resource, with_u32(good, 4, size)), nullptr);
    EXPECT_EQ(load(load_wav_resource, ""), nullptr);
    EXPECT_TRUE(log.contains("refused: audio runs past the end"));
}

TEST(SoundResources, EnvironmentMustBeOneSetOfSettings) {
    std::string good = writer::sound_environment("decay_time 2.5\n");
    ASSERT_EQ(good.size(), sizeof(xaudio2::ReverbI3DL2Parameters));
    test::LogCapture log;
    void* loaded = load(load_sound_environment_resource, good);
    ASSERT_NE(loaded, nullptr);
    EXPECT_FLOAT_EQ(static_cast<xaudio2::ReverbI3DL2Parameters*>(loaded)->decay_time, 2.5f);
    default_allocator().deallocate(loaded);
    // The size has to match exactly: a block cut to 48 bytes is refused, and so is one with four
    // bytes too many.
    EXPECT_EQ(load(load_sound_environment_resource, good.substr(0, 48)), nullptr);
    EXPECT_EQ(load(load_sound_environment_resource, good + "xxxx"), nullptr);
    EXPECT_TRUE(log.contains("not the size of reverb settings"));
}

} // namespace
} // namespace korvalin
