/*
 * Checks the sizes, capacities and text that String and StringBuilder give as they grow, replace
 * and format. A String's size counts its closing zero and a StringBuilder's does not, so the same
 * text gives sizes that differ by one. Several tests pass pointers into the very object being
 * changed, which works only if the source bytes survive a reallocation or a shift. TestAllocator
 * supplies the memory and, through fail and largest, the refusals; it is declared before the
 * objects that use it and so is destroyed after them.
 */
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
    // The size follows the count, not the text: 5 bytes and the closing zero make 6, though a C
    // string read stops after xy.
    t.append_n("xy", 5);
    EXPECT_EQ(t.size(), 6u);
    EXPECT_STREQ(t.c_str(), "xy");

    // A copy gets just the room its contents need, here 5 for abcd and its zero.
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
    // The text is 1 + 4 + 5 + 20 = 30 bytes and fills the block exactly: capacity sets nothing
    // aside for a closing zero.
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
    // printf leaves a zero just past the text without counting it in the size.
    EXPECT_EQ(p.data()[2], 0);
}

// A long text (a document being written) is copied about once on its way to its size, not about
// twice; when the doubled block cannot be had, the builder still takes what it needs.
TEST(StringBuilder, LargeBuildersDoubleAndTightMemoryCostsNoText) {
    TestAllocator allocator;
    StringBuilder b(allocator);
    std::string expected;
    // Fills the block to its last byte without growing it, so that the next append has to
    // reallocate.
    auto fill = [&] {
        while (b.size() < b.capacity()) {
            char c = char('a' + expected.size() % 26);
            b.append_bytes(&c, 1);
            expected += c;
        }
    };
    while (b.capacity() < 65536)
        b.append_bytes("0123456789", 10), expected += "0123456789";
    fill();
    u32 large = b.capacity();
    b.append("x");
    expected += "x";
    EXPECT_EQ(b.capacity(), 2 * large);

    fill();
    // The builder is full, so ten more bytes need capacity + 10. A limit of capacity + 100 lets
    // that through but refuses a doubled block.
    allocator.largest = b.capacity() + 100;
    b.append("0123456789");
    expected += "0123456789";
    EXPECT_EQ(b.capacity(), 2 * large + 10);
    EXPECT_TRUE(std::string(b.data(), b.size()) == expected); // not printed: 180 KB
}

TEST(String, AppendsOfItsOwnTextSurviveGrowth) {
    TestAllocator allocator;
    String s(allocator, "abc"); // capacity 4: every append below reallocates
    s.append(s.c_str());
    EXPECT_STREQ(s.c_str(), "abcabc");
    // 6 characters, 10 more and the zero give size 17, but the source has only abc before its own
    // zero, so the C string ends after nine.
    s.append_n(s.c_str() + 3, 10);
    EXPECT_STREQ(s.c_str(), "abcabcabc");
    EXPECT_EQ(s.size(), 17u);

    StringBuilder b(allocator);
    b.append("xyz");
    b.append_bytes(b.data(), 3);
    b.append_bytes(b.data() + 1, 5);
    EXPECT_STREQ(b.c_str(), "xyzxyzyzxyz");

    StringBuilder empty(allocator);
    // Formatting nothing still has to allocate, as the closing zero needs a byte.
    empty.printf("%s", "");
    EXPECT_EQ(empty.size(), 0u);
    ASSERT_GE(empty.capacity(), 1u);
    EXPECT_EQ(empty.data()[0], 0);
}

TEST(String, ReplaceRangeAndReplaceAll) {
    TestAllocator allocator;
    struct Range {
        const char* text;
        u32 position;
        u32 count;
        const char* with;
        const char* result;
    };
    // A position or count beyond the text is cut to it: 9, 9 on abc becomes an insert at 3 that
    // removes nothing.
    const Range ranges[] = {
        {"hello world", 6, 5, "there", "hello there"},
        {"abc", 1, 1, "XYZ", "aXYZc"},
        {"abcdef", 1, 4, "-", "a-f"},
        {"abc", 3, 0, "d", "abcd"},
        {"abc", 9, 9, "!", "abc!"},
        {"abc", 0, 3, "", ""},
    };
    for (const Range& r : ranges) {
        String s(allocator, r.text);
        EXPECT_TRUE(s.replace_range(r.position, r.count, r.with));
        EXPECT_STREQ(s.c_str(), r.result) << r.text;
        EXPECT_EQ(s.size(), strlen(r.result) + 1);
    }

    struct All {
        const char* text;
        const char* pattern;
        const char* with;
        u32 replaced;
        const char* result;
    };
    const All alls[] = {
        {"a/b/c", "/", "\\", 2, "a\\b\\c"},
        {"aab", "ab", "b", 1, "ab"},  // the search goes on after the inserted text
        {"aa", "a", "aa", 2, "aaaa"}, // a replacement holding the pattern cannot loop
        {"abc", "", "x", 0, "abc"},
        {"xyz", "q", "r", 0, "xyz"},
    };
    for (const All& a : alls) {
        String s(allocator, a.text);
        EXPECT_EQ(s.replace_all(a.pattern, a.with), a.replaced) << a.text;
        EXPECT_STREQ(s.c_str(), a.result) << a.text;
    }

    String s(allocator, "one two");
    s.replace_range(0, 3, s.c_str() + 4); // the replacement lies in the string itself
    EXPECT_STREQ(s.c_str(), "two two");
    // The pattern is the second "two" of the string itself, which the replacements move or
    // overwrite; a count of 2 shows that the search does not lose it midway.
    EXPECT_EQ(s.replace_all(s.c_str() + 4, "2"), 2u);
    EXPECT_STREQ(s.c_str(), "2 2");

    String unchanged(allocator, "abc");
    allocator.fail = true;
    // The result needs 1 + 11 + 1 characters and a zero, 14 bytes, so the string must grow. When
    // refused, the call returns false and leaves the old text whole.
    EXPECT_FALSE(unchanged.replace_range(1, 1, "longer text"));
    EXPECT_STREQ(unchanged.c_str(), "abc");
    allocator.fail = false;
}

TEST(String, InsertIntoAnArrayOfStrings) {
    TestAllocator allocator;
    Array<String> array(allocator);
    push_back_string(array, "b");
    insert_string(array, 0, "a--", 1);
    // Index 2 equals the size here, so this insert appends.
    insert_string(array, 2, "c", 1);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_STREQ(array[0].c_str(), "a");
    EXPECT_STREQ(array[1].c_str(), "b");
    EXPECT_STREQ(array[2].c_str(), "c");
}

} // namespace
} // namespace korvalin
