/*
 * Writes configuration trees as SJSON and as JSON, compares the text with golden strings, and
 * reads it back through the one SJSON parser. Small helpers turn a tree into a std::string and
 * parse text into a tree. The round trips compare rewritten text rather than the trees themselves,
 * so differences the text can't carry are checked apart. A last test compares number output with
 * snprintf over many bit patterns.
 */
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/config/sjson_writer.h"
#include "tests/support/test_allocator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace korvalin {
namespace {

using test::TestAllocator;

// One tree with every kind, keys that need quotes, nesting and a nil member.
void build_sample(ConfigValue& root) {
    // The empty key is a valid one. It sorts first, so it heads each golden text.
    root.member("").set_int(1);
    config_value_set_string(root.member("a b"), "q\"\\");
    ConfigValue& list = root.member("arr");
    list.push_back().set_int(-1);
    // A whole float prints without a point, as 2, which is why it reads back as an integer.
    config_value_set_number(list.push_back(), 2.0f);
    list.push_back().member("x").set_int(1);
    list.push_back().make_array();
    config_value_set_string(list.push_back(), "line\nbreak\r");
    // The nearest float to 1.5e20 shows its rounding at nine digits, hence 1.50000003e+20 in the
    // texts.
    config_value_set_number(root.member("big"), 1.5e20f);
    root.member("e").make_object();
    config_value_set_number(root.member("f"), 0.1f);
    // Naming the member is enough to create it; it stays nil.
    root.member("n");
    root.member("obj").member("k-1").set_bool(true);
    root.member("obj").member("z_9").set_bool(false);
}

// The root is written without braces, after a leading line break. The empty key leaves nothing
// before its equals sign, k-1 is quoted while z_9 is not, and the nil member n is left out. Line
// breaks inside a string stay raw bytes; only quotes and backslashes are escaped.
const char* const sample_sjson = "\n"
                                 " = 1\n"
                                 "\"a b\" = \"q\\\"\\\\\"\n"
                                 "arr = [\n"
                                 "\t-1\n"
                                 "\t2\n"
                                 "\t{\n"
                                 "\t\tx = 1\n"
                                 "\t}\n"
                                 "\t[\n"
                                 "\t]\n"
                                 "\t\"line\nbreak\r\"\n"
                                 "]\n"
                                 "big = 1.50000003e+20\n"
                                 "e = {\n"
                                 "}\n"
                                 "f = 0.100000001\n"
                                 "obj = {\n"
                                 "\t\"k-1\" = true\n"
                                 "\tz_9 = false\n"
                                 "}\n";

// On a single line the line feed and carriage return in a string are escaped, so the text really
// has no line break. The nil member is written as null.
const char* const sample_json_line =
    "{ \"\" : 1, \"a b\" : \"q\\\"\\\\\", \"arr\" : [ -1, 2, { \"x\" : 1}, [], "
    "\"line\\nbreak\\r\"], \"big\" : 1.50000003e+20, \"e\" : {}, \"f\" : 0.100000001, "
    "\"n\" : null, \"obj\" : { \"k-1\" : true, \"z_9\" : false}}";

// The indented form keeps the raw line break inside the string, as SJSON does, and spreads empty
// arrays and objects over two lines.
const char* const sample_json_indented = "{\n"
                                         "\t\"\" : 1,\n"
                                         "\t\"a b\" : \"q\\\"\\\\\",\n"
                                         "\t\"arr\" : [\n"
                                         "\t\t-1,\n"
                                         "\t\t2,\n"
                                         "\t\t{\n"
                                         "\t\t\t\"x\" : 1\n"
                                         "\t\t},\n"
                                         "\t\t[\n"
                                         "\t\t],\n"
                                         "\t\t\"line\nbreak\r\"\n"
                                         "\t],\n"
                                         "\t\"big\" : 1.50000003e+20,\n"
                                         "\t\"e\" : {\n"
                                         "\t},\n"
                                         "\t\"f\" : 0.100000001,\n"
                                         "\t\"n\" : null,\n"
                                         "\t\"obj\" : {\n"
                                         "\t\t\"k-1\" : true,\n"
                                         "\t\t\"z_9\" : false\n"
                                         "\t}\n"
                                         "}";

// The length is taken from the builder, so the text need not be terminated and may hold zero
// bytes.
std::string text_of(StringBuilder& out) {
    return std::string(out.data(), out.size());
}

// The text is built on the value's own allocator, which must therefore outlive the call.
std::string sjson_of(const ConfigValue& value, bool array_per_line = true) {
    StringBuilder out(value.allocator());
    sjson_write(value, out, array_per_line);
    return text_of(out);
}

std::string json_of(const ConfigValue& value, bool single_line) {
    StringBuilder out(value.allocator());
    json_write(value, out, single_line);
    return text_of(out);
}

// The parser returns null on success and a message otherwise. A failed ASSERT leaves only this
// helper, not the calling test, which goes on with whatever was parsed.
void read_back(const std::string& text, ConfigValue& value) {
    SjsonReport report;
    const char* error = sjson_parse({text.data(), u32(text.size())}, value, report);
    ASSERT_EQ(error, nullptr) << error;
}

TEST(ConfigWriters, SjsonGoldenTextReadsBackToTheSameTree) {
    TestAllocator allocator;
    ConfigValue root(allocator);
    build_sample(root);
    ASSERT_EQ(sjson_of(root), sample_sjson);

    ConfigValue back(allocator);
    read_back(sample_sjson, back);
    // The nil member is gone and the float 2.0 came back as an integer; all else is equal.
    EXPECT_FALSE(back.has_key("n"));
    EXPECT_EQ(back.member("arr").array()->data()[1].kind(), ConfigKind::integer);
    EXPECT_EQ(back.member("f").kind(), ConfigKind::number);
    // The text is the same although the trees differ: a nil member is never written, and integer 2
    // and float 2.0 print alike.
    EXPECT_EQ(sjson_of(back), sample_sjson);
}

TEST(ConfigWriters, FloatsThatAreNoFiniteNumberReadBack) {
    // A script may store an infinity or a NaN in the user settings; the saved file must stay
    // readable, or every setting in it is lost at the next start.
    TestAllocator allocator;
    ConfigValue root(allocator);
    config_value_set_number(root.member("a"), INFINITY);
    config_value_set_number(root.member("b"), -INFINITY);
    config_value_set_number(root.member("c"), NAN);
    // A NaN with its sign flipped may print differently from the plain one, so both are tried.
    config_value_set_number(root.member("d"), -NAN);
    config_value_set_number(root.member("e").push_back(), INFINITY);
    config_value_set_number(root.member("e").push_back(), NAN);
    std::string text = sjson_of(root);

    ConfigValue back(allocator);
    read_back(text, back);
    // Compares text first, because NaN is unequal to itself and a comparison by value could not
    // show that it survived.
    ASSERT_EQ(sjson_of(back), text);
    EXPECT_EQ(back.member("a").as_float(), INFINITY);
    EXPECT_EQ(back.member("b").as_float(), -INFINITY);
    EXPECT_TRUE(std::isnan(back.member("c").as_float()));
    EXPECT_TRUE(std::isnan(back.member("d").as_float()));
    EXPECT_EQ(config_value_array_element(back.member("e"), 0).as_float(), INFINITY);
    EXPECT_TRUE(std::isnan(config_value_array_element(back.member("e"), 1).as_float()));
}

TEST(ConfigWriters, JsonGoldenTextsReadBackToTheSameTree) {
    TestAllocator allocator;
    ConfigValue root(allocator);
    build_sample(root);
    ASSERT_EQ(json_of(root, true), sample_json_line);
    ASSERT_EQ(json_of(root, false), sample_json_indented);

    // Both JSON forms go through the SJSON parser, so it has to accept the outer braces, colons,
    // commas and null. Each tree is then written on one line, giving both inputs the same expected
    // text.
    for (const char* text : {sample_json_line, sample_json_indented}) {
        ConfigValue back(allocator);
        read_back(text, back);
        // Unlike the SJSON round trip, an explicit null keeps the key.
        EXPECT_TRUE(back.has_key("n"));
        EXPECT_EQ(json_of(back, true), sample_json_line);
    }
}

TEST(ConfigWriters, ShortForms) {
    TestAllocator allocator;
    ConfigValue root(allocator);
    // A nil root and an empty array root both give a lone line break in SJSON; JSON tells them
    // apart as null and [].
    EXPECT_EQ(sjson_of(root), "\n");
    EXPECT_EQ(json_of(root, true), "null");
    root.make_array();
    EXPECT_EQ(sjson_of(root), "\n");
    EXPECT_EQ(json_of(root, true), "[]");

    // The root is an array at this point; asking for a member turns it into an object.
    root.member("a").push_back().set_int(1);
    root.member("a").push_back().set_int(2);
    root.member("b").make_array();
    root.member("c").member("d");
    // With array_per_line off, arrays go on one line, separated by spaces, while objects still
    // take a line per member. The nil member d is dropped, which leaves c with empty braces.
    EXPECT_EQ(sjson_of(root, false), "\na = [ 1 2 ]\nb = [ ]\nc = {\n}\n");
    EXPECT_EQ(json_of(root.member("a"), true), "[ 1, 2]");
}

TEST(ConfigWriters, NumbersPrintAsPrintfWould) {
    // Floats print as "%.9g" and integers as "%i"; checked over many bit patterns, denormals
    // and large exponents included.
    TestAllocator allocator;
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    std::mt19937 random(3);
    for (int i = 0; i < 50000; ++i) {
        u32 bits = u32(random());
        f32 number;
        // Copies the bits rather than converting the number, which is how denormals and extreme
        // exponents come up.
        std::memcpy(&number, &bits, 4);
        if (std::isnan(number))
            continue;
        ConfigValue value(allocator);
        value.push_back().set_int(i32(bits));
        config_value_set_number(value.push_back(), number);
        // The longest result is 31 characters: 11 for -2147483648, 15 for a float such as
        // -1.23456789e-38, and 5 for the brackets, comma and spaces.
        char expected[64];
        std::snprintf(expected, sizeof expected, "[ %i, %.9g]", i32(bits), double(number));
        ASSERT_EQ(json_of(value, true), expected);
    }
}

} // namespace
} // namespace korvalin
