/*
 * Checks the path, string and Unicode helpers, largely through tables of inputs and expected
 * results that lean on the edges: empty text, missing separators, sequences cut short. Helpers
 * that build new text take an allocator, while the bounded copies and case changes write into the
 * caller's buffer. The encoding tests convert in both directions and check that the computed sizes
 * match what is written.
 */
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string_helpers.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Copies the elements out so that a whole array can be compared with a list in one expectation.
std::vector<std::string> strings(const Array<String>& array) {
    std::vector<std::string> out;
    for (const String& s : array)
        out.push_back(s.c_str());
    return out;
}

TEST(PathHelpers, DirectoryExtensionAndJoin) {
    TestAllocator allocator;
    struct Case {
        const char* path;
        const char* directory;
        const char* extension;
    };
    // The directory is what precedes the last backslash, and is empty when there is none or it
    // comes first. The extension is returned in lower case, and a dot at the very start does not
    // begin one. The dot is looked for in the whole path and not just the file name, which is why
    // "a.b\c" gives "b\c".
    const Case cases[] = {
        {"a\\b\\c.txt", "a\\b", "txt"},  {"c.txt", "", "txt"},
        {"\\c.txt", "", "txt"},          {"a/b\\c", "a/b", ""},
        {"Dir\\File.TXT", "Dir", "txt"}, {".profile", "", ""},
        {"a.b\\c", "a.b", "b\\c"},       {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(path_directory(c.path, allocator).c_str(), c.directory);
        EXPECT_STREQ(path_extension(c.path, allocator).c_str(), c.extension);
    }

    // A separator is added only between two parts that are not empty, and a directory that is just
    // a backslash does not get a second one. A longer directory ending in a backslash does, so
    // "a\" and "b" are joined with two.
    const char* joins[][3] = {{"a", "b", "a\\b"},
                              {"", "b", "b"},
                              {"\\", "b", "\\b"},
                              {"a\\", "b", "a\\\\b"},
                              {"a", "", "a"}};
    for (auto& j : joins)
        EXPECT_STREQ(path_join(j[0], j[1], allocator).c_str(), j[2]) << j[0] << " + " << j[1];

    Array<String> names(allocator), joined(allocator);
    push_back_string(names, "x");
    push_back_string(names, "y.txt");
    // Put in beforehand to show that path_join_all appends, whereas path_split replaces its
    // output.
    push_back_string(joined, "kept");
    path_join_all("dir", names, joined);
    EXPECT_EQ(strings(joined), (std::vector<std::string>{"kept", "dir\\x", "dir\\y.txt"}));

    // An array and not a literal, because the text is changed in place.
    char text[] = "a/b\\c/";
    path_to_backslashes(text);
    EXPECT_STREQ(text, "a\\b\\c\\");
}

TEST(PathHelpers, JoinThatCannotBeMadeWholeIsEmpty) {
    // Scratch memory without a pool: the long directory does not fit its buffer, while the
    // separator and the name would.
    ScopedTempAllocator temp(nullptr);
    std::string directory(300, 'd');
    // Joining only the pieces that fit would give "\name", a path to somewhere else, so the whole
    // result is given up.
    EXPECT_STREQ(path_join(directory.c_str(), "name", temp).c_str(), "");
}

TEST(PathHelpers, Split) {
    TestAllocator allocator;
    struct Case {
        const char* path;
        std::vector<std::string> parts;
    };
    // Both kinds of slash separate. A leading backslash becomes a part of its own; when there are
    // two, the first name keeps them as well, giving "\" and then "\\srv". A trailing separator
    // leaves an empty last part, but an empty path has no parts at all.
    const Case cases[] = {
        {"a\\b/c", {"a", "b", "c"}},
        {"\\a\\b", {"\\", "a", "b"}},
        {"\\\\srv\\share", {"\\", "\\\\srv", "share"}},
        {"a\\", {"a", ""}},
        {"file", {"file"}},
        {"", {}},
    };
    Array<String> out(allocator);
    push_back_string(out, "stale"); // the output is replaced, not appended to
    for (const Case& c : cases) {
        path_split(c.path, out);
        EXPECT_EQ(strings(out), c.parts) << c.path;
    }
}

TEST(StringHelpers, SearchAndCompare) {
    struct Find {
        const char* text;
        const char* pattern;
        i32 first;
        i32 last;
    };
    // An empty pattern matches everywhere, so it is found first at 0 and last at the text's
    // length, 3. Matches may overlap: "aa" starts at both 0 and 1 in "aaa". A miss is -1.
    const Find finds[] = {{"abcabc", "bc", 1, 4},
                          {"abc", "", 0, 3},
                          {"ab", "abc", -1, -1},
                          {"abc", "x", -1, -1},
                          {"aaa", "aa", 0, 1}};
    for (const Find& f : finds) {
        SCOPED_TRACE(testing::Message() << f.text << " / " << f.pattern);
        EXPECT_EQ(string_find(f.text, f.pattern), f.first);
        EXPECT_EQ(string_find_last(f.text, f.pattern), f.last);
    }
    EXPECT_TRUE(string_starts_with("abc", ""));
    EXPECT_TRUE(string_starts_with("abc", "ab"));
    EXPECT_FALSE(string_starts_with("ab", "abc"));
    EXPECT_TRUE(string_ends_with("abc", "bc"));
    EXPECT_FALSE(string_ends_with("c", "bc"));
    // Empty text passes even when no characters are allowed, since nothing in it breaks the rule.
    EXPECT_TRUE(string_has_only_chars("", ""));
    EXPECT_TRUE(string_has_only_chars("0110", "01"));
    EXPECT_FALSE(string_has_only_chars("012", "01"));
    EXPECT_FALSE(string_has_only_chars("a", ""));
}

TEST(StringHelpers, CaseDuplicateSubstringTrim) {
    TestAllocator allocator;
    char text[] = "MiXed 9\xC3\x89";
    string_to_lower(text);
    EXPECT_STREQ(text, "mixed 9\xC3\x89"); // bytes of a multi-byte sequence stay
    string_to_upper(text);
    EXPECT_STREQ(text, "MIXED 9\xC3\x89");

    char* copy = string_duplicate("dup", allocator);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "dup");
    // The duplicate belongs to the caller, who gives it back to the allocator it came from.
    allocator.deallocate(copy);

    // A range that runs past the end is clipped, and a start beyond the end gives an empty string
    // instead of failing.
    EXPECT_STREQ(substring("abc", 1, 10, allocator).c_str(), "bc");
    EXPECT_STREQ(substring("abc", 5, 1, allocator).c_str(), "");
    EXPECT_STREQ(substring("abc", 0, 2, allocator).c_str(), "ab");
    // Text made only of whitespace has no first character to keep and becomes empty; whitespace
    // between other characters stays.
    EXPECT_STREQ(string_trim(" \t \r\n", allocator).c_str(), "");
    EXPECT_STREQ(string_trim(" x\n", allocator).c_str(), "x");
    EXPECT_STREQ(string_trim("a b", allocator).c_str(), "a b");
}

TEST(StringHelpers, BoundedCopiesNeverCutASequence) {
    struct Case {
        const char* source;
        u32 n;
        const char* result;
    };
    // The count n is the size of the destination with its NUL, so at most n - 1 bytes are copied,
    // and fewer if that would split a sequence. With n = 4, "a" leaves room for two bytes of a
    // 3-byte sequence, so all three are dropped.
    const Case cases[] = {
        {"ab\xC3\xA9", 4, "ab"},         // the second byte of \xC3\xA9 would be cut
        {"ab\xC3\xA9", 3, "ab"},         // the lead byte would be the last
        {"ab\xC3\xA9", 5, "ab\xC3\xA9"}, // fits with its NUL
        {"abcdef", 4, "abc"},
        {"a\xE2\x82\xAC", 4, "a"}, // a 3-byte sequence cut after two
        {"\xF0\x9F\x98\x80x", 5, "\xF0\x9F\x98\x80"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " into " << c.n);
        char buffer[8];
        // Filled with a visible character so that a missing terminator shows up in the comparison.
        std::memset(buffer, 'z', sizeof buffer);
        string_copy_bounded(buffer, c.source, c.n);
        EXPECT_STREQ(buffer, c.result);
    }
    // A size of 0 has no room even for the NUL, so the buffer must not be written.
    char untouched[2] = {'q', 0};
    string_copy_bounded(untouched, "abc", 0);
    EXPECT_STREQ(untouched, "q");

    char buffer[8] = "ab";
    string_append_bounded(buffer, "cd\xC3\xA9xyz", 6);
    EXPECT_STREQ(buffer, "abcd"); // room for 3 bytes and the NUL: the \xC3\xA9 would be cut
    // The limit counts the whole buffer: 8 less the 4 bytes present and the NUL leaves 3, just
    // enough for the 2-byte sequence and "x".
    string_append_bounded(buffer, "\xC3\xA9xyz", 8);
    EXPECT_STREQ(buffer, "abcd\xC3\xA9x");
    char full[4] = {'a', 'b', 'c', 0};
    string_append_bounded(full, "d", 3); // length not below the buffer size
    EXPECT_STREQ(full, "abc");
}

TEST(StringHelpers, Split) {
    TestAllocator allocator;
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    };
    // Splitting stops at the first empty piece: "a||b" yields "a" and loses the "b", and a leading
    // separator yields nothing. An empty separator gives no pieces, not the whole text.
    const Case cases[] = {
        {"a|b|c", "|", {"a", "b", "c"}},
        {"a||b", "|", {"a"}},
        {"|a", "|", {}},
        {"a|", "|", {"a"}},
        {"abc", "|", {"abc"}},
        {"k::v::w", "::", {"k", "v", "w"}},
        {"", "|", {}},
        {"abc", "", {}},
    };
    for (const Case& c : cases) {
        Array<String> out(allocator);
        string_split(c.text, c.separator, out);
        EXPECT_EQ(strings(out), c.pieces) << c.text;
    }

    String head(allocator), rest(allocator);
    string_split_first("key=value=x", "=", head, rest);
    EXPECT_STREQ(head.c_str(), "key");
    EXPECT_STREQ(rest.c_str(), "value=x");
    // Without a separator the whole text becomes the head, and the rest must lose the "value=x"
    // left from the call before.
    string_split_first("plain", "=", head, rest);
    EXPECT_STREQ(head.c_str(), "plain");
    EXPECT_STREQ(rest.c_str(), "");
}

std::u16string to_utf16(const char* text) {
    TestAllocator allocator;
    Array<char16_t> units(allocator);
    utf8_to_utf16_array(text, units);
    EXPECT_EQ(units.back(), 0); // the terminating unit is counted
    return std::u16string(units.data(), units.size() - 1);
}

std::string to_utf8(const std::u16string& text) {
    // The computed size includes the NUL, which is removed again below. The 'z' filling ensures
    // that the check of the last byte sees a NUL that was really written.
    std::string out(utf8_size_of_utf16(text.c_str()), 'z');
    utf16_to_utf8(text.c_str(), out.data());
    EXPECT_EQ(out.back(), 0);
    out.pop_back();
    return out;
}

TEST(TextEncodings, Utf8Encode) {
    struct Case {
        u32 code_point;
        const char* bytes;
    };
    // One case for each length from one to four bytes, then the highest Unicode code point and the
    // first value beyond it, for which nothing is written.
    const Case cases[] = {{0x41, "A"},
                          {0xE9, "\xC3\xA9"},
                          {0x20AC, "\xE2\x82\xAC"},
                          {0x1F600, "\xF0\x9F\x98\x80"},
                          {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                          {0x110000, ""}};
    for (const Case& c : cases) {
        char out[8] = {};
        // The returned end bounds the result, so no terminator is needed; for 0x110000 it equals
        // out.
        char* end = utf8_encode(c.code_point, out);
        EXPECT_EQ(std::string(out, end), c.bytes) << std::hex << c.code_point;
    }
}

TEST(TextEncodings, Utf16RoundTripsOneUnitPerSequence) {
    // Every unit up to 0xFFFF, surrogates included, survives UTF-16 -> UTF-8 -> UTF-16.
    struct Case {
        std::u16string units;
        const char* utf8;
    };
    // Each 16-bit unit is encoded by itself, so a surrogate pair becomes two 3-byte sequences
    // where standard UTF-8 has one of 4 bytes: 0xD83D gives ED A0 BD. Decoding them one by one
    // restores the pair.
    const Case cases[] = {
        {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
        {std::u16string{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"}, // a pair: two sequences
        {std::u16string{0xDC00}, "\xED\xB0\x80"},                     // a lone low surrogate
        {u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(to_utf8(c.units), c.utf8);
        EXPECT_EQ(to_utf16(c.utf8), c.units);
    }
    // A 4-byte sequence keeps only the low 16 bits of its code point.
    EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), std::u16string{0xF600});
}

TEST(TextEncodings, BadSequencesYieldOneUnitAndStopAtTheEnd) {
    TestAllocator allocator;
    struct Case {
        const char* utf8;
        std::vector<u32> code_points;
    };
    // A sequence cut by the end yields a single 0xFFFD, however many of its bytes are present. In
    // the last case the lead byte supplies 3 and the low six bits of 0x41 supply 1, so the result
    // is 3 * 64 + 1 = 0xC1.
    const Case cases[] = {
        {"a\x80z", {'a', 0xFFFD, 'z'}}, // a stray continuation byte
        {"\xF8z", {0xFFFD, 'z'}},       // 11111xxx starts nothing
        {"a\xE2\x82", {'a', 0xFFFD}},   // cut by the end of the text
        {"\xC3", {0xFFFD}},
        {"\xF0\x9F\x98\x80!", {0x1F600, '!'}}, // code points keep all 21 bits
        {"\xC3\x41", {0xC1}},                  // further bytes are not checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        Array<u32> points(allocator);
        utf8_to_code_points(c.utf8, points);
        EXPECT_EQ(std::vector<u32>(points.begin(), points.end()), c.code_points);

        // Every conversion counts the same units, so the sized buffers hold exactly what is
        // written.
        char16_t* units = utf8_to_utf16_alloc(c.utf8, allocator);
        ASSERT_NE(units, nullptr);
        // Two bytes for each unit and one unit more for the terminator: three code points take 2 *
        // (3 + 1) = 8 bytes. Even 0x1F600 counts as one unit, because it is cut to 16 bits.
        EXPECT_EQ(allocator.allocated_size(units), 2 * (c.code_points.size() + 1));
        EXPECT_EQ(std::u16string(units).size(), c.code_points.size());
        allocator.deallocate(units);
    }
}

TEST(CommandLine, ArgumentsStartWithTheProgram) {
    TestAllocator allocator;
    Array<String> arguments(allocator);
    command_line_arguments(arguments);
    ASSERT_GE(arguments.size(), 1u);
    // Only the ending is compared, since the leading part depends on how the program was started.
    // The test executable has to keep this name.
    EXPECT_TRUE(string_ends_with(arguments[0].c_str(), "foundation_tests"));
}

} // namespace
} // namespace korvalin
