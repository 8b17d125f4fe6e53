/*
 * Checks how animation and skeleton data are queried, unpacked, validated and loaded. Text is
 * turned into resource bytes by the writer. Marker queries and skeleton accessors read those bytes
 * in place, while the damage tests change copies of a good resource and expect a refusal with a
 * reason. The load tests pass the bytes through an archive and an allocator, take ownership of the
 * block they get back, and finally require that no block is still live.
 */
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "tests/animation/clip_fixture.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/bones_writer.h"
#include "tools/data_writer/data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace korvalin {
namespace {

using test::Clip;

// Selects which query method a MarkerCase calls; the trace prints it as a number from 0 to 2.
enum class Query { next, next_with_id, nearest };

struct MarkerCase {
    const char* markers; // marker lines
    Query query;
    // Read by next_with_id alone; the other queries leave it 0.
    u32 id;
    f32 t;
    bool looping;
    f32 time; // of the expected marker; -1 for the zero marker
};

TEST(AnimationMarkers, QueriesFindTheMarkerTheirRulesName) {
    // The name a appears twice, so a search for a from 0.3 has to pass b at 0.5 before it finds
    // 0.9.
    const char* three = "marker 0.2 a\nmarker 0.5 b\nmarker 0.9 a\n";
    // From 0.97 the marker at 0.8 is 0.17 away. When looping, the one at 0.1 is nearer, 0.03 + 0.1
    // = 0.13 across the end of the one-second clip.
    const char* two = "marker 0.1 a\nmarker 0.8 b\n";
    const char* tied = "marker 0.4 a\nmarker 0.6 b\n";
    // Six markers, so that the four-a-step part of the search is passed through and ended in.
    const char* six = "marker 0.1 a\nmarker 0.2 a\nmarker 0.3 a\nmarker 0.4 a\nmarker 0.5 a\n"
                      "marker 0.6 b\n";
    u32 a = data_writer::id32_of("a");
    u32 b = data_writer::id32_of("b");
    // A marker exactly at t counts as the next one: from 0.5 the answer is 0.5. When none is left,
    // a looping query goes round to the start, so 0.95 finds 0.2, and one that does not loop
    // returns the zero marker. An id that no marker has gives the zero marker even when looping.
    const MarkerCase cases[] = {
        {"", Query::next, 0, 0.5f, true, -1},
        {"", Query::next_with_id, a, 0.5f, true, -1},
        {"", Query::nearest, 0, 0.5f, true, -1},
        {three, Query::next, 0, 0.95f, true, 0.2f},
        {three, Query::next, 0, 0.95f, false, -1},
        {three, Query::next, 0, 0.5f, false, 0.5f},
        {three, Query::next_with_id, b, 0.6f, true, 0.5f},
        {three, Query::next_with_id, b, 0.6f, false, -1},
        {three, Query::next_with_id, a, 0.3f, false, 0.9f},
        {three, Query::next_with_id, 7, 0.3f, true, -1},
        {two, Query::nearest, 0, 0.97f, false, 0.8f},
        {two, Query::nearest, 0, 0.97f, true, 0.1f},
        {tied, Query::nearest, 0, 0.5f, false, 0.4f},
        {six, Query::next, 0, 0.45f, false, 0.5f},
        {six, Query::next, 0, 0.55f, false, 0.6f},
        {six, Query::next, 0, 0.05f, false, 0.1f},
        {six, Query::next_with_id, b, 0.0f, false, 0.6f},
    };
    for (const MarkerCase& c : cases) {
        Clip clip(std::string("length 1\n") + c.markers);
        const AnimationResource& resource = clip.resource();
        AnimationMarker found = c.query == Query::next ? resource.next_marker(c.t, c.looping)
                                : c.query == Query::next_with_id
                                    ? resource.next_marker_with_id(c.id, c.t, c.looping)
                                    : resource.nearest_marker(c.t, c.looping);
        SCOPED_TRACE(std::string(c.markers) + " query " + std::to_string(int(c.query)) + " t " +
                     std::to_string(c.t) + (c.looping ? " looping" : ""));
        // No expected time is negative except the -1 that stands for the zero marker, whose time
        // and id are both 0.
        if (c.time < 0) {
            EXPECT_EQ(found.time, 0.0f);
            EXPECT_EQ(found.id, 0u);
        } else {
            EXPECT_EQ(found.time, c.time);
            // A real marker has a non-zero id, which is how a caller can tell it from the zero
            // marker.
            EXPECT_NE(found.id, 0u);
        }
    }
}

TEST(AnimationPacking, QuantisedValuesDecodeToTheirRanges) {
    EXPECT_EQ(unpack_position_component(0), -10.0f);
    // With steps of 20/65534 the largest code lands one step past the range, at about 10.0003,
    // which is why the bounds lie just above 10.
    f32 top = unpack_position_component(65535);
    EXPECT_GT(top, 10.0f);
    EXPECT_LT(top, 10.001f);
    // Fields of 512 are zero: the omitted component, wherever it sits, is 1.
    for (u32 omitted = 0; omitted < 4; ++omitted) {
        // The lowest two bits give the omitted component, and three fields of ten bits follow at
        // bits 2, 12 and 22. With all three at zero, unit length leaves 1 for the omitted one.
        Quaternion q = unpack_rotation(omitted | 512u << 2 | 512u << 12 | 512u << 22);
        const f32 expected[4] = {omitted == 0 ? 1.0f : 0.0f, omitted == 1 ? 1.0f : 0.0f,
                                 omitted == 2 ? 1.0f : 0.0f, omitted == 3 ? 1.0f : 0.0f};
        EXPECT_EQ(q.x, expected[0]);
        EXPECT_EQ(q.y, expected[1]);
        EXPECT_EQ(q.z, expected[2]);
        EXPECT_EQ(q.w, expected[3]);
    }
    // The remaining fields follow the omitted one cyclically: omitted y, then z, w, x.
    Quaternion q = unpack_rotation(1u | 0u << 2 | 1023u << 12 | 512u << 22);
    // A field f decodes to (f - 512) x 0.75 / 512, so 0 gives -0.75 and 1023 gives 511 x 0.75 /
    // 512. The squares of these two add up to more than 1, so no real y completes them and y is
    // not compared.
    EXPECT_EQ(q.z, -0.75f);
    EXPECT_EQ(q.w, 0.74853515625f);
    EXPECT_EQ(q.x, 0.0f);
    // The low four bits of the first word are the top of a 20-bit count of milliseconds: 3 and
    // 0x0D40 make 0x30D40, or 200000.
    EXPECT_EQ(unpack_key_time(0x8003, 0x0D40), f32(0x30D40) * 0.001f); // 200 s
    // The bone number takes the ten bits from bit 4 up, so the two highest bits must not leak into
    // it.
    EXPECT_EQ(packed_key_bone(0xC000 | 1023u << 4), 1023u);
}

// A clip of two raw bones with one key record and an event, whose pieces sit at known places.
struct Layout {
    Layout() : clip(text) {}
    // The position key at 0 goes into the initial keys, so the stream holds just the key at 0.5,
    // the event and the end record.
    static constexpr const char* text = "keys raw\nbones 2\nlength 1\nmarker 0.5 m\n"
                                        "position 1 0 0 0 0\nposition 1 0.5 1 1 1\n"
                                        "event 0.75 step\n";
    // The header takes 20 bytes and the one marker 8.
    static constexpr u32 format_at = 20 + 8;
    // After the two-byte format word, each bone takes 28 bytes: four floats of rotation and three
    // of position. The record therefore starts at 28 + 2 + 56 = 86.
    static constexpr u32 record_at = format_at + 2 + 2 * 28; // the position key, due at 0
    // A raw position key takes 20 bytes: two for its type, two for the bone, four for the time and
    // twelve for the value.
    static constexpr u32 event_at = record_at + 20;
    // An event takes 10 bytes, with its time in the last four, at event_at + 6.
    static constexpr u32 end_at = event_at + 10;
    Clip clip;
};

// The copy goes through memcpy because a field may be unaligned, as the key time at 90 is. T is
// named at the call, since it decides how many bytes are overwritten, and at + sizeof(T) must lie
// within the string.
template <class T> void put_at(std::string& bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST(AnimationCheck, DamagedClipsAreRefusedAndSkippedWordsPass) {
    Layout layout;
    const std::string good = layout.clip.bytes;
    // Pins the offsets above to what the writer produces, 116 + 2 = 118 bytes; if the format
    // moves, the damage below would hit the wrong fields.
    ASSERT_EQ(good.size(), Layout::end_at + 2u);
    ASSERT_EQ(u8(good[Layout::end_at]), 3u);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
        bool refused;
    };
    // Each entry breaks one thing. The marker count 0x20000000 times 8 bytes is 2^32, which wraps
    // to 0 in 32 bits, so a size check in u32 would let it pass. Bone 2 is the first number out of
    // range for two bones. The unknown word 0x4007 is skipped while an end record still follows,
    // but refused when it takes that record's place.
    const Damage damages[] = {
        {"short header", [](std::string& b) { b.resize(12); }, true},
        {"markers past the end", [](std::string& b) { put_at<u32>(b, 16, 0x20000000u); }, true},
        {"unknown initial format", [](std::string& b) { put_at<u16>(b, Layout::format_at, 2); },
         true},
        {"initial keys past the end", [](std::string& b) { put_at<u32>(b, 4, 100000u); }, true},
        {"no end record", [](std::string& b) { b.resize(Layout::end_at); }, true},
        {"a record cut short", [](std::string& b) { b.resize(Layout::event_at + 6); }, true},
        {"a raw key's bone", [](std::string& b) { put_at<u16>(b, Layout::record_at + 2, 2); },
         true},
        {"a packed key's bone",
         [](std::string& b) { put_at<u16>(b, Layout::record_at, u16(0x8000u | 2u << 4)); }, true},
        {"a key time", [&](std::string& b) { put_at<f32>(b, Layout::record_at + 4, nan); }, true},
        {"an event time", [&](std::string& b) { put_at<f32>(b, Layout::event_at + 6, nan); }, true},
        {"the length", [&](std::string& b) { put_at<f32>(b, 8, nan); }, true},
        {"a marker time", [&](std::string& b) { put_at<f32>(b, 20, nan); }, true},
        {"an unknown word before the end",
         [](std::string& b) { b.insert(Layout::end_at, std::string("\x07\x40", 2)); }, false},
        {"an unknown word as the last bytes",
         [](std::string& b) { put_at<u16>(b, Layout::end_at, 0x4007); }, true},
    };
    for (const Damage& damage : damages) {
        std::string bytes = good;
        damage.apply(bytes);
        // The u32 array aligns the copy to four bytes and leaves little room behind it: 118 bytes
        // get 30 words, or 120 bytes.
        std::unique_ptr<u32[]> exact(new u32[bytes.size() / 4 + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        const char* fault = AnimationResource::check(exact.get(), bytes.size());
        // A null result means that the clip is accepted; otherwise the result is the text of the
        // fault.
        EXPECT_EQ(fault != nullptr, damage.refused) << damage.what << ": " << (fault ? fault : "");
    }
}

TEST(AnimationCheck, TheLoadKeepsGoodClipsAndRefusesDamagedOnesByName) {
    test::TestAllocator allocator;
    Layout layout;
    u64 name = IdHash64("anims/walk").id;
    {
        InputArchive archive = test::memory_archive(layout.clip.bytes, allocator);
        void* loaded =
            load_animation_resource(nullptr, &name, archive, allocator, nullptr, nullptr);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(loaded) % 16, 0u);
        EXPECT_EQ(std::memcmp(loaded, layout.clip.bytes.data(), layout.clip.bytes.size()), 0);
        // The caller owns the loaded block and returns it to the allocator that the load was
        // given.
        allocator.deallocate(loaded);
    }
    {
        // The capture must exist before the load, or the refusal would be logged unseen.
        test::LogCapture log;
        std::string damaged = layout.clip.bytes.substr(0, Layout::end_at);
        InputArchive archive = test::memory_archive(damaged, allocator);
        EXPECT_EQ(load_animation_resource(nullptr, &name, archive, allocator, nullptr, nullptr),
                  nullptr);
        EXPECT_TRUE(log.contains(std::string("Animation ") +
                                 IdHash64::to_string(IdHash64("anims/walk")) +
                                 " refused: its key stream has no end record"));
    }
    // Counts both paths: a refused load has to release whatever it allocated before it returned
    // null.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// The writer's "bones" form is what the reader takes in place, names after the two tables.
TEST(BonesResource, TheWrittenSkeletonReadsInPlace) {
    std::string bytes =
        data_writer::write_bones("bone root\nbone spine\nbone head\nlod 3\nlod 1\n");
    // Copied into u32 storage because the resource is read in place as words, and the block must
    // stay alive as long as bones is used.
    std::unique_ptr<u32[]> block(new u32[bytes.size() / 4 + 1]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const auto& bones = *reinterpret_cast<const BonesResource*>(block.get());
    ASSERT_EQ(bones.bone_count, 3u);
    ASSERT_EQ(bones.lod_count, 2u);
    EXPECT_EQ(bones.bone(0), IdHash32("root").id);
    EXPECT_EQ(bones.bone(2), IdHash32("head").id);
    EXPECT_EQ(bones.lod_bones(0), 3u);
    EXPECT_EQ(bones.lod_bones(1), 1u);
    // Two counts, three bone ids and two LOD entries make seven words, and the names follow. The
    // length 16 is spelled out because the literal contains NULs, at the first of which the string
    // would otherwise end.
    EXPECT_EQ(bytes.substr(4 * 7), std::string("root\0spine\0head\0", 16));
    EXPECT_THROW(data_writer::write_bones("bone root\nlod 2\n"), std::invalid_argument);
}

// A skeleton is read in place and its names walked to their NULs, so the load refuses one whose
// tables or names leave its bytes, or whose LOD level names more bones than it has.
TEST(BonesResource, TheLoadRefusesSkeletonsReadersWouldLeave) {
    const std::string good = data_writer::write_bones("bone root\nbone spine\nlod 2\n");
    // Returns a changed copy, leaving good intact for the next case. Offsets 0 and 4 are the two
    // counts, and 16 is the LOD entry behind two bone ids.
    auto with_word = [&](size_t at, u32 value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        // The text expected after "refused: " in the log. The bone count 0x40000000 is chosen so
        // that four bytes for each come to 2^32, which is 0 in 32 bits.
        const char* fault; // null: kept
    } cases[] = {
        {"whole", good, nullptr},
        {"shorter than its counts", good.substr(0, 6), "it is shorter than its counts"},
        {"bone count past the end", with_word(0, 0x40000000u), "its tables run past its end"},
        {"LOD count past the end", with_word(4, 0xFFFFFFFFu), "its tables run past its end"},
        {"LOD naming three of two", with_word(16, 3), "a LOD level names more bones than it has"},
        {"last name cut", good.substr(0, good.size() - 1), "its names run past its end"},
    };
    test::TestAllocator allocator;
    u64 name = IdHash64("units/hero").id;
    for (const Case& c : cases) {
        test::LogCapture log;
        InputArchive archive = test::memory_archive(c.bytes, allocator);
        void* loaded = load_bones_resource(nullptr, &name, archive, allocator, nullptr, nullptr);
        EXPECT_EQ(loaded != nullptr, c.fault == nullptr) << c.what;
        // A kept skeleton is checked by its first name, since the comparison stops at the first
        // NUL.
        if (c.fault)
            EXPECT_TRUE(log.contains(std::string("Bones ") +
                                     IdHash64::to_string(IdHash64("units/hero")) +
                                     " refused: " + c.fault))
                << c.what;
        else
            EXPECT_STREQ(static_cast<const BonesResource*>(loaded)->names(), "root") << c.what;
        // In the refused cases loaded is null, so this relies on the allocator accepting null.
        allocator.deallocate(loaded);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
