/*
 * Runs SJSON text through the reader and checks the tree it builds or the error it reports. Many
 * cases go through read(), which turns either outcome into one string to compare; the others call
 * parse() to look at the value, the line and the column themselves. The allocator's count of live
 * blocks shows that failed parses free what they drop. The last test feeds the reader from an
 * archive, whose remaining bytes become the text to parse.
 */
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "tests/support/test_allocator.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Null means success; otherwise the result is the text of the error.
const char* parse(const std::string& text, ConfigValue& value, SjsonReport& report) {
    return sjson_parse({text.data(), u32(text.size())}, value, report);
}

// The parsed tree as one-line JSON, or the report of the error.
std::string read(const std::string& text) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    SjsonReport report;
    // The report is local, so the message is copied into the returned string before the report
    // goes out of scope.
    if (const char* error = parse(text, value, report))
        return std::string("error: ") + error;
    StringBuilder out(allocator);
    json_write(value, out, true);
    return std::string(out.data(), out.size());
}

// The report quotes the offending line from its start and at most 80 characters of it; for a
// longer line the caller passes the text already cut.
std::string report_of(const char* message, int line, const std::string& line_text) {
    return "error: Parse error '" + std::string(message) + "' at line " + std::to_string(line) +
           ":\n\n" + line_text;
}

TEST(SjsonReader, ReadsTheRelaxedSyntax) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"", "null"},
        {" \n\t// only a comment\n/* and a block */ ", "null"},
        {"\xEF\xBB\xBF"
         "a = 1",
         "{ \"a\" : 1}"},
        {"a = 1 b = 2", "{ \"a\" : 1, \"b\" : 2}"},
        {"{ a = 1\n b = 2 }", "{ \"a\" : 1, \"b\" : 2}"},
        {"[1 2 3]", "[ 1, 2, 3]"},
        {"a = 1, b: 2,", "{ \"a\" : 1, \"b\" : 2}"},
        {"{a = 1} b = 2", "{ \"a\" : 1}"},
        {"a\r = 1", "{ \"a\\r\" : 1}"},
        {"= 1", "{ \"\" : 1}"},
        {"\"quoted key\" = [1,,2,]", "{ \"quoted key\" : [ 1, 2]}"},
        {"a = [01]", "{ \"a\" : [ 0, 1]}"},
        {"a = [true false null] b = {} c = []",
         "{ \"a\" : [ true, false, null], \"b\" : {}, \"c\" : []}"},
        {"a = 1 /* never closed", "{ \"a\" : 1}"},
        {"a = /*/ 1", "{ \"a\" : 1}"},
        {"a = \"x\\u00e9\\u0000\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
         "{ \"a\" : \"x\xc3\xa9\\\"\\\\/\b\f\\n\\r\t\"}"},
        {"a = \"\\ud83d\\ude00|\\u00zz|\\u 41x\"", "{ \"a\" : \"\xed\xa0\xbd\xed\xb8\x80||A\"}"},
        {"a = \"raw\nline\"", "{ \"a\" : \"raw\\nline\"}"},
        {"a = \"\"\"say \"hi\"\"\"\"", "{ \"a\" : \"say \\\"hi\\\"\"}"},
        {"a = \"\"\"\"a\"\"\"\"", "{ \"a\" : \"\\\"a\\\"\"}"},
        {"a = \"\"\"two\nlines \\n\"\"\"", "{ \"a\" : \"two\\nlines \\\\n\"}"},
        {"{\"k\": [1, -2.5, \"x\", null, {\"b\": {}}], \"c\": -3}",
         "{ \"c\" : -3, \"k\" : [ 1, -2.5, \"x\", null, { \"b\" : {}}]}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.json) << c.text;
}

TEST(SjsonReader, NumbersBecomeIntegersOnlyWhenIntegralAndInRange) {
    struct Case {
        const char* text;
        ConfigKind kind;
        double value;
    };
    // An exponent other than zero makes a number even when the value is whole: 2e3 and 0e5 are
    // numbers, 2e0 is an integer. A fraction of zeros does not count against an integer, but
    // 2147483648, one past the i32 range, does become a number.
    const Case cases[] = {
        {"2.0", ConfigKind::integer, 2},
        {"2.000", ConfigKind::integer, 2},
        {"2e0", ConfigKind::integer, 2},
        {"-0.0", ConfigKind::integer, 0},
        {"2147483647", ConfigKind::integer, 2147483647.0},
        {"-2147483648", ConfigKind::integer, -2147483648.0},
        {"2.5", ConfigKind::number, 2.5},
        {"25e-1", ConfigKind::number, 2.5},
        {"2e3", ConfigKind::number, 2000},
        {"1E+2", ConfigKind::number, 100},
        {"-1.5", ConfigKind::number, -1.5},
        {"0.1", ConfigKind::number, 0.1f},
        {"0e5", ConfigKind::number, 0},
        {"2147483648", ConfigKind::number, 2147483648.0},
        {"123456789012345678901234567890", ConfigKind::number, 1.23456789e29f},
        {"1e99999999999", ConfigKind::number, HUGE_VAL},
        {"1e-400", ConfigKind::number, 0},
    };
    for (const Case& c : cases) {
        TestAllocator allocator;
        ConfigValue value(allocator);
        SjsonReport report;
        // The brackets are needed because a bare 5 at the top level is taken for a key and fails
        // for want of its value.
        ASSERT_EQ(parse(std::string("[") + c.text + "]", value, report), nullptr) << c.text;
        const ConfigValue& number = config_value_array_element(value, 0);
        EXPECT_EQ(number.kind(), c.kind) << c.text;
        // The table holds doubles, which represent each i32 exactly; for numbers the expected
        // value is narrowed to f32, the precision compared here.
        if (c.kind == ConfigKind::integer)
            EXPECT_EQ(number.as_int(), i32(c.value)) << c.text;
        else
            EXPECT_EQ(number.as_float(), f32(c.value)) << c.text;
    }
}

TEST(SjsonReader, ReportsEveryErrorWithItsLine) {
    struct Case {
        std::string text;
        std::string report;
    };
    const Case cases[] = {
        {"a = /x", report_of("Bad comment", 1, "a = /x")},
        {"a = 1 /", report_of("Bad comment", 1, "a = 1 /")},
        {"a", report_of("Reached end of string while parsing", 1, "a")},
        {"5", report_of("Reached end of string while parsing", 1, "5")},
        {"a 1", report_of("Character 1 did not match expectation =", 1, "a 1")},
        {"\"x\"", report_of("Reached end while looking for character =", 1, "\"x\"")},
        {"a = tru", report_of("Reached end while looking for character e", 1, "a = tru")},
        {"a = trux", report_of("Character x did not match expectation e", 1, "a = trux")},
        {"a = nil", report_of("Character i did not match expectation u", 1, "a = nil")},
        {"a = \"abc", report_of("Reached end of string while parsing", 1, "a = \"abc")},
        {"a = \"\\u12", report_of("Reached end of string while parsing", 1, "a = \"\\u12")},
        {"a = \"\\q\"", report_of("Unknown escape character", 1, "a = \"\\q\"")},
        {"a = \"\"\"abc\"\"",
         report_of("Reached end of data while parsing", 1, "a = \"\"\"abc\"\"")},
        {"a = -", report_of("Reached end of string while parsing", 1, "a = -")},
        {"a = -x", report_of("Expected number between 1 and 9", 1, "a = -x")},
        {"a = 1.", report_of("Expected number between 1 and 9", 1, "a = 1.")},
        {"a = 1.e", report_of("Expected number between 1 and 9", 1, "a = 1.e")},
        {"a = 1e+", report_of("Expected number between 1 and 9", 1, "a = 1e+")},
        {"a = +5", report_of("Unexpected character", 1, "a = +5")},
        {"a = [1 2", report_of("Unexpected character", 1, "a = [1 2")},
        {"x = 1\na = {b = 1", report_of("Reached end of string while parsing", 2, "a = {b = 1")},
        {"a = 1 a = 2", report_of("Object already has key 'a'.", 1, "a = 1 a = 2")},
        {"{a = 1\na = [\n1]}", report_of("Object already has key 'a'.", 3, "1]}")},
        {"a = 1\nb = 2\n" + std::string(90, 'c') + " ?",
         report_of("Character ? did not match expectation =", 3, std::string(80, 'c'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.report) << c.text;
}

TEST(SjsonReader, ReportGivesLineAndColumnAndStaysInItsBuffer) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    SjsonReport report;
    ASSERT_NE(parse("a = 1\n  b = ?", value, report), nullptr);
    EXPECT_EQ(report.line, 2u);
    // Columns count from 1: two spaces, b, a space, the equals sign and another space put the
    // question mark at 7.
    EXPECT_EQ(report.column, 7u);

    // A key too long for the report: the message is cut, the offending line is kept whole.
    std::string key(3000, 'k');
    // The failed parse above may have left its finished members behind, and a fresh start keeps
    // them out of this one.
    value.reset();
    const char* text = parse(key + " = 1\n" + key + " = 2", value, report);
    ASSERT_NE(text, nullptr);
    std::string whole(text);
    // Strictly less, which leaves room for the terminating NUL.
    EXPECT_LT(whole.size(), sizeof report.text);
    EXPECT_EQ(whole.substr(0, 26), "Parse error 'Object alread");
    // The tail is 82 characters: the two newlines and the 80 quoted from the line.
    EXPECT_EQ(whole.substr(whole.size() - 82), "\n\n" + std::string(80, 'k'));
}

TEST(SjsonReader, NestingIsLimited) {
    // Only arrays, so the depth equals the number of opening brackets.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(read(nested(256)).substr(0, 4), "[ [ ");
    EXPECT_EQ(read(nested(257)),
              report_of("Nested deeper than 256 arrays and objects", 1, nested(257).substr(0, 80)));
    // The braces left out at the top level still make an object.
    EXPECT_EQ(read("a = " + nested(255)).substr(0, 9), "{ \"a\" : [");
    std::string too_deep = "a = \n" + nested(256);
    TestAllocator allocator;
    ConfigValue value(allocator);
    SjsonReport report;
    ASSERT_NE(parse(too_deep, value, report), nullptr);
    EXPECT_EQ(report.line, 2u);
    EXPECT_EQ(report.column, 256u);
}

TEST(SjsonReader, ErrorKeepsTheWholeMembersReadBefore) {
    EXPECT_EQ(read("a = 1 b = [1 2 c = 3").substr(0, 7), "error: ");
    TestAllocator allocator;
    SjsonReport report;
    {
        ConfigValue value(allocator);
        // The array b is never closed, so it is dropped together with the finished object inside
        // it, while a was complete and stays.
        ASSERT_NE(parse("a = 1 b = [1 {x = 2} c = 3", value, report), nullptr);
        EXPECT_TRUE(value.has_key("a"));
        EXPECT_FALSE(value.has_key("b"));
        ConfigValue array(allocator);
        ASSERT_NE(parse("[1 2 {x = }", array, report), nullptr);
        // The elements 1 and 2 were complete; the object that broke off is not added.
        EXPECT_EQ(array.size(), 2u);
        ConfigValue duplicate(allocator);
        ASSERT_NE(parse("{a = {x = 1} a = {y = [1]}}", duplicate, report), nullptr);
        // Objects under a repeated key are not merged: that would leave both x and y, a size of 2.
        EXPECT_EQ(duplicate.member("a").object()->size(), 1u);
    }
    // The values died with the block above, so a block still live here would be one the reader had
    // lost.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// Members arrive in any order and in any number; the reader sorts them, small objects apart
// from large ones, and finds a repeated key wherever it stands.
TEST(SjsonReader, ObjectsOfAnySizeReadSortedAndFindRepeatedKeys) {
    std::mt19937 random(11);
    for (int n : {1, 2, 18, 19, 20, 21, 45}) {
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::string members;
        // Starting at 100 keeps the numbers at three digits, so the order of the keys as text is
        // the order of the numbers; k10 would sort before k2.
        for (int i : order)
            members += "k" + std::to_string(100 + i) + " = " + std::to_string(i) + "\n";

        TestAllocator allocator;
        // The same members as a root without braces, a root with them, and a nested object.
        for (const std::string& text : {members, "{" + members + "}", "o = {" + members + "}"}) {
            ConfigValue value(allocator);
            SjsonReport report;
            ASSERT_EQ(parse(text, value, report), nullptr) << report.text;
            const ConfigValue& object = text[0] == 'o' ? value.member("o") : value;
            ASSERT_EQ(object.object()->size(), u32(n));
            int i = 0;
            // Walking the entries yields them in key order, so i counts up with them although the
            // text was shuffled.
            for (const ConfigObjectEntry& member : *object.object()) {
                EXPECT_EQ(member.key.c_str(), "k" + std::to_string(100 + i));
                EXPECT_EQ(member.value.as_int(), i++);
            }
        }

        // A key repeated early (among the first members) or late (past a node's worth).
        for (int repeated : {0, n - 1}) {
            // The index is a place in the shuffled text, not a key number: 0 picks the member
            // written first, n - 1 the one written last.
            std::string key = "k" + std::to_string(100 + order[repeated]);
            std::string text = "{" + members + key + " = [1]}";
            // Each of the n members ends with a newline, so the repeated key stands on line n + 1.
            EXPECT_EQ(read(text), report_of(("Object already has key '" + key + "'.").c_str(),
                                            n + 1, key + " = [1]}"));
        }
        // An error keeps every whole member before it, and frees all the rest.
        {
            ConfigValue value(allocator);
            SjsonReport report;
            // The array is never closed, so late is dropped along with the object already read
            // into it.
            ASSERT_NE(parse(members + "late = [1 {x = 2}", value, report), nullptr);
            EXPECT_EQ(value.object()->size(), u32(n));
            EXPECT_FALSE(value.has_key("late"));
        }
        EXPECT_EQ(allocator.live_blocks, 0u) << n;
    }
    // A key made from escapes is the same key as its plain text, and sorts as it.
    EXPECT_EQ(read("ab = 1 \"a\\u0062\" = 2"),
              report_of("Object already has key 'ab'.", 1, "ab = 1 \"a\\u0062\" = 2"));
    // The escaped key is ba, which sorts after its prefix b and before ba0.
    EXPECT_EQ(read("\"b\\u0061\" = 1 ba0 = 2 b = 3"), "{ \"b\" : 3, \"ba\" : 1, \"ba0\" : 2}");
}

TEST(SjsonReader, EmptyTextLeavesTheOutputAlone) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    value.set_int(5);
    SjsonReport report;
    // Nothing but blanks and comments is a success that writes nothing, so the 5 set above stays.
    // In read() the same kind of text prints null because the value there is fresh.
    EXPECT_EQ(sjson_parse({"", 0}, value, report), nullptr);
    EXPECT_EQ(parse("  // nothing", value, report), nullptr);
    EXPECT_EQ(value.as_int(), 5);
}

TEST(ReadStreamToString, ReadsWhatIsLeftOfTheArchiveForTheParser) {
    const std::string file = "HEADname = \"x\"\ncount = 2\nTAIL";
    TestAllocator allocator;
    auto* stream = make_object<MemoryInputStream>(allocator, file.data(), file.size());
    // Both archives below share this stream, and each names its own start and length in it.
    SharedHandle<InputStream> handle = SharedHandle<InputStream>::adopt(allocator, stream);
    {
        // The archive covers the text between HEAD and TAIL and has read its first member.
        InputArchive archive(handle, 4, file.size() - 8);
        // The filler only gives the string room for 11 characters, the length of the first member
        // with its newline. The archive covers 21 bytes, so 10 are left.
        String skipped(allocator, "           ", 11);
        ASSERT_TRUE(archive.read(skipped.data(), 11));
        String text(allocator, "old");
        ASSERT_TRUE(read_stream_to_string(archive, text));
        EXPECT_EQ(std::string(text.c_str()), "count = 2\n");
        EXPECT_EQ(text.size(), 11u); // the NUL counted
        EXPECT_EQ(archive.bytes_left(), 0u);
        ConfigValue value(allocator);
        SjsonReport report;
        // length() leaves out the NUL that size() counts, so the parser gets just the 10
        // characters of text.
        EXPECT_EQ(sjson_parse({text.c_str(), text.length()}, value, report), nullptr);
        EXPECT_FALSE(value.has_key("name"));
        EXPECT_EQ(value.member("count").as_int(), 2);
    }
    {
        // An archive that claims more than the stream has: nothing is handed out.
        InputArchive archive(handle, 4, file.size());
        String text(allocator, "old");
        // The file has 29 bytes and the archive starts at 4, so 25 are there where 29 are claimed.
        // The read fails and the old text is gone too: a size of 1 is the NUL alone.
        EXPECT_FALSE(read_stream_to_string(archive, text));
        EXPECT_EQ(text.size(), 1u);
        EXPECT_TRUE(archive.failed());
    }
}

} // namespace
} // namespace korvalin
