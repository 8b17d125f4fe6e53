/*
 * Checks the byte form of serialized Lua values in both directions. Lua expressions go out through
 * Script.serialize, and the bytes are compared with data_writer's form of the same value or read
 * back and printed by the fixture's show. A record is a 16-byte header, whose first word counts
 * the value bytes, followed by the value. Two tests go below the script functions: one calls the
 * record functions from C++, the other the reader alone.
 */
#include "script/lua_value_serialization.h"
#include "script/utility/utility_tables.h"
#include "tests/script/math_tables_fixture.h"
#include "tools/data_writer/save_data.h"

#include <cstring>

namespace korvalin::test {
namespace {

class LuaValueSerializationTest : public MathTablesFixture {
protected:
    LuaValueSerializationTest() { register_misc_script_api(*environment); }

    // The bytes Script.serialize gives for the expression, record header included.
    std::string serialized(const std::string& expression) {
        std::string error = run("__bytes = Script.serialize(" + expression + ")");
        EXPECT_EQ(error, "") << expression;
        lua_getglobal(L, "__bytes");
        size_t length = 0;
        // The explicit length keeps the zero bytes that records contain, and the copy is made
        // before lua_pop because the pointer belongs to the Lua string.
        const char* bytes = lua_tolstring(L, -1, &length);
        std::string out = bytes ? std::string(bytes, length) : "";
        lua_pop(L, 1);
        return out;
    }

    // Copies the word out because an offset need not be a multiple of four: the end marker below
    // is read at 16 + 25 = 41. There is no bounds check, so callers need at least offset + 4
    // bytes.
    static u32 word_at(const std::string& bytes, size_t offset) {
        u32 word = 0;
        std::memcpy(&word, bytes.data() + offset, sizeof word);
        return word;
    }

    // Script.deserialize of the bytes, shown.
    std::string read_back(const std::string& bytes) {
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_setglobal(L, "__bytes");
        return shown("Script.deserialize(__bytes)");
    }
};

TEST_F(LuaValueSerializationTest, ValuesHaveTheirByteForm) {
    // Sizes leave out the header. For {x = 'ab'} the value comes before its key: table tag 4,
    // string tag and length 8, 'ab' with padding 4, key tag and length 8, 'x' 1, end marker 4,
    // which makes 29. A Vector3Box is a tag and three floats, a matrix a tag and sixteen.
    const struct {
        const char* expression;
        const char* value_text; // the same value for the data writer
        size_t size;
    } cases[] = {
        {"true", "true", 8},
        {"1", "1", 16},
        {"{x = 'ab'}", "{x = \"ab\"}", 29},
        {"{}", "{}", 8},
        {"Vector3Box(1, 2, 3)", "Vector3Box(1, 2, 3)", 16},
        {"Matrix4x4.identity()", "Matrix4x4(1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1)", 68},
    };
    for (const auto& c : cases) {
        std::string record = serialized(c.expression);
        // Stops here on a short record, since word_at would read past its end and substr(16) could
        // throw.
        ASSERT_GE(record.size(), 16u) << c.expression;
        EXPECT_EQ(word_at(record, 0), c.size) << c.expression;
        EXPECT_EQ(record.substr(16), data_writer::serialized_value(c.value_text)) << c.expression;
    }
    // The end marker follows the key's last byte without padding.
    EXPECT_EQ(word_at(serialized("{x = 'ab'}"), 16 + 25), serialized_tag::end);
}

TEST_F(LuaValueSerializationTest, TheRecordOfFalseHasItsHeader) {
    std::string record = serialized("false");
    ASSERT_EQ(record.size(), 24u);
    EXPECT_EQ(word_at(record, 0), 8u);
    EXPECT_EQ(word_at(record, 4), 0u);
    EXPECT_EQ(word_at(record, 8), 1u);
    EXPECT_EQ(word_at(record, 12), 0u);
}

TEST_F(LuaValueSerializationTest, ValuesComeBackOfTheirKinds) {
    // The 0.1 must compare equal, so it has to keep its full double precision, and #v.s being 3
    // shows that the zero byte inside the string survives. Boxes and temporaries must each return
    // as the kind they were.
    ASSERT_EQ(run("v = Script.deserialize(Script.serialize({"
                  "  n = 0.1, s = 'a\\0b', t = true, nested = {1, 2, {deep = -3}},"
                  "  box = Vector3Box(1, 2, 3), temp = Vector3(4, 5, 6),"
                  "  mbox = Matrix4x4Box(Matrix4x4.from_translation(Vector3(7, 8, 9))),"
                  "  m = Matrix4x4.from_translation(Vector3(1, 1, 1)),"
                  "  [Vector3Box(0, 0, 1)] = 'boxed key', [2.5] = 'number key'}))"),
              "");
    const ExpressionCase cases[] = {
        {"v.n == 0.1, #v.s, v.t", "true 3 true"},
        {"#v.nested, v.nested[3].deep", "3 -3"},
        {"Script.type_name(v.box), v.box:unbox()", "Vector3Box (1, 2, 3)"},
        {"Script.type_name(v.temp), v.temp", "Vector3 (4, 5, 6)"},
        {"Script.type_name(v.mbox), Matrix4x4.translation(v.mbox:unbox())",
         "Matrix4x4Box (7, 8, 9)"},
        {"Script.type_name(v.m), Matrix4x4.translation(v.m)", "Matrix4x4 (1, 1, 1)"},
        {"v[2.5]", "number key"},
    };
    expect_shown(cases);
    // The boxed key comes back as a new userdata, and Lua finds userdata keys by identity, so a
    // freshly made Vector3Box would not match it. The loop searches for the one userdata key
    // instead.
    ASSERT_EQ(run("for k, value in pairs(v) do if type(k) == 'userdata' then boxed = value end "
                  "end"),
              "");
    EXPECT_EQ(shown("boxed"), "boxed key");
}

TEST_F(LuaValueSerializationTest, EntriesWithoutAByteFormAreLeftOutWhole) {
    // Quaternions, functions, nil-less holes, units (odd light userdata) and engine objects
    // have no form, as keys or as values; the entries around them survive.
    ASSERT_EQ(run("v = Script.deserialize(Script.serialize({"
                  "  q = Quaternion.identity(), f = print, u = unit, c = camera,"
                  "  [Quaternion.identity()] = 1, [print] = 2, [unit] = 3, kept = 'yes'}))"),
              "");
    // 'kept' is the first key and has no successor, which proves it is the sole entry.
    EXPECT_EQ(shown("v.kept, next(v, 'kept') == nil and next(v) == 'kept'"), "yes true");
    // A value without a form on its own is no value: nothing to read back.
    EXPECT_EQ(word_at(serialized("print"), 0), 0u);
    EXPECT_EQ(shown("Script.deserialize(Script.serialize(nil))"), "nil");
}

TEST_F(LuaValueSerializationTest, ScriptSerializeRefusesCyclesAndDeepLevelsByTheirKeyPath) {
    ASSERT_EQ(run("deep = {} local at = deep for i = 1, 300 do at.next = {} at = at.next end"), "");
    // expect_refused looks for a part of the message, so a case may give just the path. In the
    // second case the root holds a at [1], and the second item of a.list is a again, hence
    // [1].list[2].
    const RefusalCase cases[] = {
        {"t = {x = 1} t.inner = {back = t, y = 2} Script.serialize(t)",
         "Script.serialize: cannot serialize a table that holds itself (a cycle) at inner.back"},
        {"a = {} a.list = {10, a} Script.serialize({a})",
         "cannot serialize a table that holds itself (a cycle) at [1].list[2]"},
        {"k = {} k[true] = k Script.serialize(k)", "(a cycle) at [boolean]"},
        {"Script.serialize(deep)",
         "Script.serialize: cannot serialize tables nested deeper than 128 levels at next.next"},
    };
    expect_refused(cases);
}

// The save form keeps what it can: the writer stops at a cycle and at the depth cap.
TEST_F(LuaValueSerializationTest, TheWriterLeavesOutCyclesAndLevelsPastTheDepthCap) {
    // Calls the C++ record functions directly, because Script.serialize raises an error for these
    // same tables. The caller frees the record, and only after it has been read back.
    auto round_trip = [&](const std::string& expression) {
        ASSERT_EQ(run("__value = " + expression), "");
        lua_getglobal(L, "__value");
        u32 size = 0;
        void* record = serialize_lua_value_record(L, allocator, size);
        ASSERT_NE(record, nullptr);
        lua_pop(L, 1);
        deserialize_lua_value_record(L, record, size);
        lua_setglobal(L, "v");
        allocator.deallocate(record);
    };
    ASSERT_EQ(run("t = {x = 1} t.self = t t.inner = {back = t, y = 2}"), "");
    round_trip("t");
    EXPECT_EQ(shown("v.x, v.self, v.inner.y, v.inner.back"), "1 nil 2 nil");

    ASSERT_EQ(run("deep = {} local at = deep for i = 1, 300 do at.next = {} at = at.next end"), "");
    round_trip("deep");
    // The root counts as level 1. The source chain has 301 tables, so the count ends at the cap
    // and not at the end of the data.
    ASSERT_EQ(run("depth = 0 at = v while at do depth = depth + 1 at = at.next end"), "");
    EXPECT_EQ(shown("depth"), std::to_string(max_serialized_depth));
}

TEST_F(LuaValueSerializationTest, CutAndGarbageBytesReadAsNil) {
    std::string record = serialized("{a = {1, 'two', Vector3Box(1, 2, 3)}, b = 2}");
    // Every cut of the record, with N kept or N cut with it.
    for (size_t length = 0; length < record.size(); ++length) {
        std::string cut = record.substr(0, length);
        EXPECT_EQ(read_back(cut), "nil") << length;
        // With the size word set to the cut length, the header agrees with the bytes, and the
        // reader has to notice the break inside the value itself.
        if (length >= 16) {
            u32 n = u32(length - 16);
            std::memcpy(cut.data(), &n, sizeof n);
            EXPECT_EQ(read_back(cut), "nil") << length;
        }
    }
    auto record_of = [](std::string value) {
        std::string header(16, '\0');
        u32 n = u32(value.size());
        std::memcpy(header.data(), &n, sizeof n);
        return header + value;
    };
    std::string deep;
    for (int i = 0; i <= max_serialized_depth; ++i)
        deep += std::string("\0\0\0\0", 4);
    // Lengths are given because zero bytes would end a plain C string. The "ab" stands in a
    // literal of its own, since a and b are hex digits and would otherwise join the \x7f escape.
    const struct {
        const char* what;
        std::string value;
    } garbage[] = {
        {"an unknown tag", std::string("\x0a\0\0\0", 4)},
        {"an end marker for a value", std::string("\x01\0\0\0", 4)},
        {"a string longer than its bytes", std::string("\x03\0\0\0\xff\xff\xff\x7f"
                                                       "ab",
                                                       10)},
        {"a table with no end", std::string("\0\0\0\0\x04\0\0\0\x01\0\0\0", 12)},
        {"nesting past the cap", deep},
        {"a NaN key", data_writer::serialized_value("{[1] = true}").substr(0, 16) +
                          std::string("\0\0\0\0\0\0\xf8\x7f\x01\0\0\0", 12)},
    };
    for (const auto& g : garbage)
        EXPECT_EQ(read_back(record_of(g.value)), "nil") << g.what;
    EXPECT_EQ(read_back("not a record at all"), "nil");
}

TEST_F(LuaValueSerializationTest, TheReaderTakesTheReaderOnlyFloatAndMovesItsCursor) {
    std::string bytes = data_writer::serialized_value("{f32(0.5), \"x\"}");
    const void* cursor = bytes.data();
    i32 remaining = i32(bytes.size());
    // read takes a bare value without the record header and moves both arguments past it. Nothing
    // may remain, so the table's end marker has to be consumed as well.
    ASSERT_TRUE(LuaValueReader::read(cursor, remaining, L));
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(cursor, bytes.data() + bytes.size());
    lua_setglobal(L, "v");
    EXPECT_EQ(shown("v[1], v[2]"), "0.5 x");
}

} // namespace
} // namespace korvalin::test
