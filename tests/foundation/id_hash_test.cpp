#include "foundation/text/id_hash.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

TEST(IdHash, KnownValues) {
    EXPECT_EQ(IdHash64("unit").id, 0xe0a48d0be9a7453full);
    EXPECT_EQ(IdHash64("level").id, 0x2a690fd348fe9ac5ull);
    EXPECT_EQ(IdHash32("unit_spawned").id, 0xc72f6848u);
    EXPECT_EQ(IdHash64("").id, 0u);
    EXPECT_EQ(IdHash32("").id, 0u);
}

TEST(IdHash, IdsAgreeAcrossFormsAndLengths) {
    // Lengths 0..17 cover every tail length of both block sizes.
    std::string name;
    for (int length = 0; length < 18; ++length) {
        EXPECT_EQ(IdHash64(name.c_str()), IdHash64::from_data(length, name.data()));
        EXPECT_EQ(IdHash32(name.c_str()).id, u32(IdHash64(name.c_str()).id >> 32));
        EXPECT_NE(IdHash64::from_data(length + 1, name.c_str()), IdHash64(name.c_str()));
        name.push_back(char('a' + length));
    }
}

TEST(IdHash, HighBytesHashAsUnsigned) {
    // Reference values from an independent implementation that reads bytes as 0-255.
    const unsigned char high[] = {0x80, 0xff, 0x90};
    EXPECT_EQ(murmur_hash_64(high, 3, 0), 0x15b3a03d5304f588ull);
    EXPECT_EQ(murmur_hash_32(high, 3, 0), 0xff3f942cu);
    EXPECT_EQ(murmur_hash_32("abcdefg", 7, 0), 0xf9a1cef3u);
}

TEST(IdHash, DebugTextsAndRings) {
    EXPECT_STREQ(IdHash64::to_string(IdHash64(255ull)), "#ID[00000000000000ff]");
    EXPECT_STREQ(IdHash32::to_string(IdHash32(255u)), "#ID[000000ff]");

    // Start both rings from a known place: fill until they wrap to their first byte.
    const char* first64 = IdHash64::to_string(IdHash64(1ull));
    for (int i = 1; i < 8; ++i)
        EXPECT_NE(IdHash64::to_string(IdHash64(1ull)), first64);
    EXPECT_EQ(IdHash64::to_string(IdHash64(1ull)), first64);

    const char* first32 = IdHash32::to_string(IdHash32(1u));
    for (int i = 1; i < 13; ++i)
        EXPECT_NE(IdHash32::to_string(IdHash32(1u)), first32);
    EXPECT_EQ(IdHash32::to_string(IdHash32(1u)), first32);
}

} // namespace
} // namespace korvalin
