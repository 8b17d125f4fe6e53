#include "foundation/text/string.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

using test::TestAllocator;

TEST(String, EmptyAppendPushBackAppendN) {
    TestAllocator allocator;
    String s(allocator, "");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.capacity(), 4u);
    s.append("abc");
    EXPECT_EQ(s.size(), 4u);
    s.push_back('d');
    EXPECT_EQ(s.size(), 5u);
    EXPECT_STREQ(s.c_str(), "abcd");

    String t(allocator);
    t.append_n("xy", 5);
    EXPECT_EQ(t.size(), 6u);
    EXPECT_STREQ(t.c_str(), "xy");

    String copy(s);
    EXPECT_EQ(copy.capacity(), s.size());
    copy.assign(copy.c_str() + 2); // a text inside the same string
    EXPECT_STREQ(copy.c_str(), "cd");
}

TEST(StringBuilder, GrowthAndFormatting) {
    TestAllocator allocator;
    StringBuilder b(allocator);
    b.append_bytes("x", 1);
    EXPECT_EQ(b.capacity(), 4u);
    b.append("yyyy");
    EXPECT_EQ(b.capacity(), 10u);
    b.append("zzzzz");
    b.append("01234567890123456789");
    EXPECT_EQ(b.capacity(), 30u);

    struct Case {
        void (*write)(StringBuilder&);
        const char* text;
    };
    const Case cases[] = {
        {[](StringBuilder& s) { s.append_float(0.1f); }, "0.100000001"},
        {[](StringBuilder& s) { s.append_float(2.0f); }, "2"},
        {[](StringBuilder& s) { s.append_hex64(255); }, "00000000000000ff"},
        {[](StringBuilder& s) { s.append_int(-17); }, "-17"},
        {[](StringBuilder& s) { s.printf("%i", 42); }, "42"},
    };
    for (const Case& c : cases) {
        StringBuilder s(allocator);
        c.write(s);
        EXPECT_STREQ(s.c_str(), c.text);
        EXPECT_EQ(s.size(), strlen(c.text));
    }

    StringBuilder p(allocator);
    p.printf("%i", 42);
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p.data()[2], 0);
}

} // namespace
} // namespace korvalin
