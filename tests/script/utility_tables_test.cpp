/*
 * Checks the tables that scripts see for text, SJSON, resources and tracking, together with the
 * case-mapping tables and base64 functions. Most tests give Lua source to the fixture's
 * environment and compare printed results with rows of expression and expected text, or raised
 * errors with rows of call and message. The case tables and base64 are called straight from C++
 * and need no environment. A Lua global set by one run call is still there for the next, so the
 * order of steps inside a test matters.
 */
#include "foundation/text/id_hash.h"
#include "script/game_script_extensions.h"
#include "script/unit_reference.h"
#include "script/utility/base64.h"
#include "script/utility/utf8_case_tables.h"
#include "script/utility/utility_tables.h"
#include "tests/script/math_tables_fixture.h"
#include "tools/data_writer/save_data.h"

#include <algorithm>

namespace korvalin::test {
namespace {

// Adds the script functions under test to the environment of the base fixture, which is
// constructed first and so is ready here.
class UtilityTablesTest : public MathTablesFixture {
protected:
    UtilityTablesTest() {
        register_game_script_extensions(*environment, allocator, {});
        register_misc_script_api(*environment);
    }

    std::string text(const std::string& expression) { return eval(expression); }
};

TEST_F(UtilityTablesTest, TostringNamesEveryKindOfValue) {
    // Numbers print with 17 significant digits, enough for a double to read back unchanged, so 0.1
    // becomes 0.10000000000000001. A __tostring that returns a string decides the text; one that
    // returns the number 1 yields a message in its place.
    const ExpressionCase cases[] = {
        {"0.1", "0.10000000000000001"},
        {"-2", "-2"},
        {"nil", "nil"},
        {"false", "false"},
        {"'text'", "text"},
        {"Vector3(1, 2, 3)", "Vector3(1, 2, 3)"},
        {"Vector3Box(0.5, 2, 3)", "Vector3Box(0.5, 2, 3)"},
        {"Quaternion.identity()", "Quaternion(0, 0, 0, 1)"},
        {"QuaternionBox(Quaternion.identity())", "QuaternionBox(0, 0, 0, 1)"},
        {"Matrix4x4.identity()",
         "Matrix4x4(\n    1, 0, 0, 0,\n    0, 1, 0, 0,\n    0, 0, 1, 0,\n    0, 0, 0, 1\n)"},
        {"setmetatable({}, {__tostring = function() return 'mine' end})", "mine"},
        {"setmetatable({}, {__tostring = function() return 1 end})",
         "Lua __tostring meta method did not return a string"},
        {"print", "[function]"},
        {"null", "[(deleted): (nil)]"},
    };
    for (const ExpressionCase& c : cases)
        EXPECT_EQ(text(c.expression), c.shown) << c.expression;
    // The error text is the protected call's: the message, then where it was raised.
    EXPECT_EQ(text("setmetatable({}, {__tostring = function() error('bad', 0) end})")
                  .rfind("Lua __tostring meta method error: bad\nstack traceback:\n", 0),
              0u);
    // The address differs from run to run, so just the start is compared: rfind with position 0
    // can match nowhere but at the front.
    EXPECT_EQ(text("{}").rfind("table: 0x", 0), 0u);
}

TEST_F(UtilityTablesTest, TostringOfAUnitFollowsItsReference) {
    static char units[2];
    u32 made_bare = UnitReference::create(&units[0], 0);
    u32 crate = UnitReference::create(&units[1], IdHash64("units/crate").id);
    auto shown = [&](u32 reference) {
        // Lua gets the reference itself, not a pointer: shifted left by one with the lowest bit
        // set, so reference 5 becomes 11. Widening before the shift keeps the top bit on a 64-bit
        // build.
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(reference) << 1 | 1));
        lua_setglobal(L, "u");
        return text("u");
    };
    EXPECT_EQ(shown(made_bare), "[World unit]");
    EXPECT_EQ(shown(crate),
              std::string("[Unit '") + IdHash64::to_string(IdHash64("units/crate")) + "']");
    UnitReference::release(made_bare);
    UnitReference::release(crate);
    // The script may still hold the number after the release, and printing it must report a
    // deleted unit.
    EXPECT_EQ(shown(crate), "[Unit (deleted)]");
}

TEST_F(UtilityTablesTest, Utf8WorksOnCharactersByBytePosition) {
    ASSERT_EQ(run("ae = 'a\\195\\169'"), ""); // a, e acute
    // Utf8.location gives the first byte of the character covering a position and the byte after
    // its last: bytes 2 and 3 of ae belong to one character, so both give 2 4. The invalid texts
    // are a lead byte without its continuation, a continuation without a lead, and a five-byte
    // form. Case mapping may change the length: U+0130 takes two bytes, its lower case one.
    const ExpressionCase cases[] = {
        {"Utf8.location(ae, 3)", "2 4"},
        {"Utf8.location(ae, 2)", "2 4"},
        {"Utf8.location('abc', 1)", "1 2"},
        {"Utf8.location(ae, 0)", "1 2"},  // clamped into the text
        {"Utf8.location(ae, 99)", "2 4"}, // likewise
        {"Utf8.location('', 5)", "1 1"},
        {"Utf8.valid(ae), Utf8.valid('a\\195'), Utf8.valid('\\169a')", "true false false"},
        {"Utf8.valid('\\240\\159\\152\\128'), Utf8.valid('\\248\\128\\128\\128\\128')",
         "true false"},
        {"Utf8.length(ae), Utf8.length('')", "2 0"},
        {"Utf8.upper('\\199\\134') == '\\199\\132'", "true"}, // U+01C6 -> U+01C4
        {"Utf8.lower('\\196\\176') == 'i'", "true"},          // U+0130 -> U+0069
        {"Utf8.upper('abc' .. ae), Utf8.lower('ABC')", "ABCA\xc3\x89 abc"},
    };
    expect_shown(cases);
}

TEST(Utf8CaseTables, HoldTheSimpleMappingsOfTheirUnicodeVersion) {
    // A code point without a row comes back unchanged, which is what the 0xA794 row below expects.
    auto mapped = [](const auto& table, u32 from) {
        auto found = std::find_if(std::begin(table), std::end(table),
                                  [from](const Utf8CaseMapping& m) { return m.from == from; });
        return found == std::end(table) ? from : found->to;
    };
    EXPECT_EQ(std::size(utf8_upper_case), 1051u);
    EXPECT_EQ(std::size(utf8_lower_case), 1043u);
    EXPECT_TRUE(std::is_sorted(std::begin(utf8_upper_case), std::end(utf8_upper_case),
                               [](auto& a, auto& b) { return a.from < b.from; }));
    EXPECT_TRUE(std::is_sorted(std::begin(utf8_lower_case), std::end(utf8_lower_case),
                               [](auto& a, auto& b) { return a.from < b.from; }));
    const struct {
        bool upper;
        u32 from, to;
    } rows[] = {
        {true, 0x0061, 0x0041},    {true, 0x1044F, 0x10427}, {true, 0x0131, 0x0049},
        {true, 0x017F, 0x0053},    {true, 0x1F80, 0x1F88},   {false, 0x0041, 0x0061},
        {false, 0x10427, 0x1044F}, {false, 0x0130, 0x0069},  {false, 0x1E9E, 0x00DF},
        {true, 0x2C65, 0x023A}, // assigned in 5.0: kept
        {true, 0xA794, 0xA794}, // lower-case letter of 7.0: not yet
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.upper ? mapped(utf8_upper_case, row.from) : mapped(utf8_lower_case, row.from),
                  row.to)
            << std::hex << row.from;
    // Index 1050 is the last of 1051 rows and 1042 the last of 1043, so together with the sizes
    // these pin the ends of the tables.
    EXPECT_EQ(utf8_upper_case[0].from, 0x61u);
    EXPECT_EQ(utf8_upper_case[1050].from, 0x1044Fu);
    EXPECT_EQ(utf8_lower_case[1042].from, 0x10427u);
}

TEST_F(UtilityTablesTest, SjsonConvertsBothWays) {
    // Indenting needs the boolean true; the number 1 leaves the text on one line. A parse failure
    // is returned as nil and a message, not raised, hence the count of 2. The parentheses around
    // the last decode_sjson cut its results to the first.
    const ExpressionCase cases[] = {
        {"Sjson.encode_json({b = {true, 2}})", "{ \"b\" : [ true, 2]}"},
        {"Sjson.encode_json({a = 1}, true)", "{\n\t\"a\" : 1\n}"},
        {"Sjson.encode_json({a = 1}, 1)", "{ \"a\" : 1}"},
        {"Sjson.encode_sjson({a = 1, b = 'x'}):find('a = 1\\nb = \"x\"\\n', 1, true) ~= nil",
         "true"},
        {"Sjson.decode_sjson('a = [1, 2] b = { c = \"d\" }').b.c", "d"},
        {"Sjson.decode_sjson('a = [1, 2]').a[2]", "2"},
        {"select('#', Sjson.decode_sjson('a = = 1')), (Sjson.decode_sjson(1))", "2 nil"},
        {"select(2, Sjson.decode_sjson('a = = 1')):match('^Parse error .* at line 1')",
         "Parse error 'Unexpected character' at line 1"},
    };
    expect_shown(cases);
}

TEST_F(UtilityTablesTest, SjsonRefusesWhatItsTextCannotHoldNamingTheKeyPath) {
    // The path leads from the root to the offending value: in {a = {b = {1, 0/0}}} the NaN is
    // element 2 of b, hence a.b[2]. Rows without the function's name match a part of the message.
    const RefusalCase cases[] = {
        {"Sjson.encode_json({a = {b = {1, 0/0}}})",
         "Sjson.encode_json: cannot encode a NaN or infinite number at a.b[2]"},
        {"Sjson.encode_sjson({x = -math.huge})",
         "Sjson.encode_sjson: cannot encode a NaN or infinite number at x"},
        {"Sjson.encode_json(math.huge)", "a NaN or infinite number at the top level"},
        {"local t = {} t.self = t Sjson.encode_json({root = {t}})",
         "Sjson.encode_json: cannot encode a table that holds itself (a cycle) at root[1].self"},
        {"Sjson.encode_json({1, 2, x = 3})",
         "cannot encode a key that is not an array index (string) at the top level"},
        {"Sjson.encode_sjson({list = {[1.5] = 1}})",
         "cannot encode a key that is not an array index (number) at list"},
        {"Sjson.encode_json({k = {[true] = 1, [false] = 2}})",
         "cannot encode a key that is not an array index (boolean) at k"},
        {"local t = {} for i = 1, 200 do t = {t = t} end Sjson.encode_json(t)",
         "cannot encode tables nested deeper than 128 levels at t.t.t.t"},
    };
    expect_refused(cases);
    // An object's keys are its first key's kind: any other is refused, never dropped.
    EXPECT_NE(run("Sjson.encode_json({o = {name = 1, [Vector3Box()] = 2}})")
                  .find("cannot encode a key that is "),
              std::string::npos);
    EXPECT_EQ(shown("Sjson.encode_json({a = {[1] = 1, [2] = 2.5}})"), "{ \"a\" : [ 1, 2.5]}");
}

TEST(Base64, EncodesAndRefusesWhatItCannotDecode) {
    // The last row needs an explicit length because it starts with a zero byte. Its bytes 00 FF FE
    // split into the six-bit values 0, 15, 63 and 62, which brings in the characters / and +.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        // 9 is no possible padding, so a function that leaves the variable alone is caught. One
        // byte gives length 4 and padding 2.
        u32 padding = 9;
        u32 length = base64_encoded_length(u32(c.bytes.size()), &padding);
        EXPECT_EQ(padding, std::count(c.text, c.text + length, '='));
        std::string text(length, '?');
        EXPECT_EQ(base64_encode(c.bytes.data(), u32(c.bytes.size()), text.data()), length);
        EXPECT_EQ(text, c.text);
        // An empty text counts as undecodable, as the refused list below shows, so there is no
        // round trip to compare.
        if (c.bytes.empty())
            continue;
        std::string bytes(base64_decoded_length(text.data(), length), '?');
        EXPECT_EQ(base64_decode(text.data(), length, bytes.data()), c.bytes.size());
        EXPECT_EQ(bytes, c.bytes);
    }
    // The lengths are 0, 1, 3, 5 and 7, none a positive multiple of four. The null output requires
    // the refusal to come before a byte is written.
    for (const char* refused : {"", "Z", "Zg=", "Zm9vY", "Zm9vYg="}) {
        u32 n = u32(std::strlen(refused));
        EXPECT_EQ(base64_decoded_length(refused, n), 0u) << refused;
        EXPECT_EQ(base64_decode(refused, n, nullptr), 0u) << refused;
    }
}

TEST_F(UtilityTablesTest, ScriptLoadsAndLocalizesOnlyWhatIsThere) {
    resources.add_lua_bytecode("chunk", "return 40 + 2");
    // Chunks compile only while a require runs, as every loader of the environment.
    resources.add_lua_bytecode("outer", "loaded, message = Script.load('chunk')");
    // The chunk is compiled inside the require but called after it, so a loaded function outlives
    // the time in which loading is allowed.
    ASSERT_EQ(run("require('outer') value = loaded()"), "");
    EXPECT_EQ(shown("value"), "42");
    EXPECT_EQ(shown("Script.load('chunk')"), "nil Loading Lua bytecode is not allowed here");
    resources.add("strings", "menu", data_writer::strings_resource({{"start", "Start game"}}));
    resources.add_missing("strings", "gone");
    const ExpressionCase cases[] = {
        {"Script.load('absent')", "nil Resource not found: absent.lua"},
        {"Localizer('menu'):lookup('start'), Localizer.lookup(Localizer('menu'), 'quit')",
         "Start game nil"},
        {"Localizer('gone'):lookup('start'), Localizer('absent'):lookup('start')", "nil nil"},
    };
    expect_shown(cases);
    const RefusalCase refused[] = {
        {"Localizer.lookup({}, 'start')", "Localizer.lookup: argument 1 must be a Localizer"},
        {"RefTracker.name(Localizer('menu'))", "RefTracker.name: argument 1"},
    };
    expect_refused(refused);
}

TEST_F(UtilityTablesTest, ScriptFunctionsReachTheEnvironment) {
    const ExpressionCase cases[] = {
        {"#Script.new_array(100), next(Script.new_map(8)), #Script.new_table(4, 4)", "0 nil 0"},
        {"Script.type_name(Vector3Box()), Script.type_name(1)", "Vector3Box number"},
        {"Script.callstack():sub(1, 17)", "stack traceback:\n"},
        {"Script.callstack():find('[C]: in function', 1, true) ~= nil", "true"},
        {"Script.ACCEPTABLE_GARBAGE, Script.MAXIMUM_COLLECT_TIME_MS", "0 4"},
        {"select('#', Profiler.start('x')), select('#', FlatProfiler.count(1))", "0 0"},
    };
    expect_shown(cases);
    // The totals are saved in globals by the same chunk that makes the temporaries, so whatever
    // the later shown call creates cannot disturb them.
    ASSERT_EQ(run("Script.set_temp_count(0, 0, 0) local a, b = Vector3(1, 1, 1), "
                  "Quaternion.identity() vectors, quaternions, matrices = Script.temp_count()"),
              "");
    EXPECT_EQ(shown("vectors, quaternions, matrices"), "1 1 0");
}

TEST_F(UtilityTablesTest, RefTrackersCountTheLiving) {
    u32 before = ref_tracker_live_count();
    ASSERT_EQ(run("a = RefTracker('enemy') b = RefTracker() c = RefTracker(string.rep('n', 80))"),
              "");
    EXPECT_EQ(ref_tracker_live_count(), before + 3);
    EXPECT_EQ(shown("a:name(), b:name() == '', #c:name()"), "enemy true 63");
    // One tracker is finalized by hand before the collector takes all three; the count must still
    // fall by exactly three.
    ASSERT_EQ(run("RefTracker.__gc(a) a = nil b = nil c = nil collectgarbage()"), "");
    EXPECT_EQ(ref_tracker_live_count(), before);
}

} // namespace
} // namespace korvalin::test
