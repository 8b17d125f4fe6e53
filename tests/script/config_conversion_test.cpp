/*
 * Follows settings between SJSON text, ConfigValue trees, the binary blob and Lua values, in both
 * directions. The first test packs parsed text into a blob and starts a LuaEnvironment from it,
 * then looks at the pools that result. The other tests share a fixture with a Lua state: json_of
 * evaluates a Lua expression, converts the result to a ConfigValue and writes it as JSON text to
 * compare, while the last test pushes a parsed tree into Lua and reads it back with expressions.
 */
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "script/script_support.h"
#include "tests/script/script_fixture.h"

#include <cstring>

namespace korvalin::test {
namespace {

// The text must end in a zero, since its length comes from strlen. A problem fails the test and
// prints the text, but the value is still returned, so the caller goes on.
ConfigValue parse(Allocator& allocator, const char* text) {
    ConfigValue value(allocator);
    SjsonReport report;
    EXPECT_EQ(sjson_parse({text, u32(std::strlen(text))}, value, report), nullptr) << text;
    return value;
}

TEST(LuaEnvironmentSettings, ThePlatformBlockWinsAndOnlyIntegersCount) {
    TestAllocator allocator;
    // The 10 inside win32 beats the 99 outside it. The matrix count has no entry in the block, so
    // the outer 12 holds, and 3.5 is no integer, which leaves the quaternion pool at its default
    // of 50000.
    ConfigValue settings = parse(allocator, "max_temp_vector3 = 99 max_temp_matrix4x4 = 12 "
                                            "max_temp_quaternion = 3.5 "
                                            "win32 = { max_temp_vector3 = 10 enable_ffi = true }");
    BinaryConfigBlob blob = write_binary_config(allocator, settings, false);
    {
        LuaEnvironment environment(allocator, nullptr, BinaryConfigValue::root(blob.data));
        EXPECT_EQ(environment.vector_pool().size, 10);
        EXPECT_EQ(environment.vector_pool().capacity, 20);
        EXPECT_EQ(environment.quaternion_pool().size, 50000);
        EXPECT_EQ(environment.matrix_pool().size, 12);
        lua_getglobal(environment.state(), "ffi");
        EXPECT_TRUE(lua_istable(environment.state(), -1));
    }
    // The blob is freed by hand, after the inner scope has ended the environment that was started
    // from its bytes.
    allocator.deallocate(blob.data);

    // An empty config value stands for no settings at all, so every field checked here is a
    // default.
    LuaEnvironmentSettings defaults = lua_environment_settings(BinaryConfigValue());
    EXPECT_EQ(defaults.max_temp_matrix4x4, 50000);
    EXPECT_FALSE(defaults.enable_ffi);
}

class ConfigConversionTest : public ScriptFixture {
protected:
    ConfigConversionTest() {
        // Gives the expressions a vector to convert. The returned 1 tells Lua how many results
        // were pushed.
        environment->register_global_function("V", [](lua_State* L) {
            LuaStack stack(L);
            lua_push_vector3(stack, {1, 2, 3});
            return 1;
        });
    }

    // The JSON of the Lua expression converted to a ConfigValue.
    std::string json_of(const std::string& expression) {
        EXPECT_EQ(run("value = " + expression), "") << expression;
        lua_getglobal(L, "value");
        ConfigValue value(allocator);
        LuaStack stack(L);
        lua_to_config_value(stack, -1, value);
        // The conversion must leave the stack as it found it, with just the value on it; the
        // settop then empties it for the next call.
        EXPECT_EQ(lua_gettop(L), 1);
        lua_settop(L, 0);
        StringBuilder text(allocator);
        json_write(value, text, true);
        return text.c_str();
    }
};

TEST_F(ConfigConversionTest, LuaValuesBecomeConfigurationValues) {
    const struct {
        const char* lua;
        const char* json;
    } cases[] = {
        {"2.5", "2.5"},
        {"2", "2"},
        {"0", "0"},
        {"-0.5", "-0.5"},
        {"2^31", "2.14748365e+09"},
        {"true", "true"},
        {"'text'", "\"text\""},
        {"{}", "[]"},
        {"{10, 20, nil, 40}", "[ 10, 20, null, 40]"},
        {"{[2] = 'b', [0] = 'zero', [1.5] = 'half', [-1] = 'minus'}", "[ null, \"b\"]"},
        {"{a = 1, b = {c = 0.5}}", "{ \"a\" : 1, \"b\" : { \"c\" : 0.5}}"},
        {"V()", "{ \"x\" : 1, \"y\" : 2, \"z\" : 3}"},
        {"print", "null"},
    };
    // Array holes become null, and keys 0, 1.5 and -1 are dropped beside key 2, whose missing
    // neighbour 1 is filled with null.
    for (const auto& c : cases)
        EXPECT_EQ(json_of(c.lua), c.json) << c.lua;
}

TEST_F(ConfigConversionTest, NestingStopsAtTheDepthBound) {
    std::string json =
        json_of("(function() local t = {} for i = 1, 200 do t = {t = t} end return t end)()");
    size_t levels = 0;
    for (size_t at = json.find("\"t\""); at != std::string::npos; at = json.find("\"t\"", at + 1))
        ++levels;
    // Of the 200 nested tables 128 are written, and the innermost of those holds null in place of
    // the next.
    EXPECT_EQ(levels, 128u);
    EXPECT_NE(json.find("\"t\" : null}"), std::string::npos);
}

TEST_F(ConfigConversionTest, ATableMetInsideItselfIsLeftOut) {
    // Two references back up would be followed once per path: 2^128 copies.
    EXPECT_EQ(json_of("(function() local t = {n = 1} t.a = t t.b = t return t end)()"),
              "{ \"a\" : null, \"b\" : null, \"n\" : 1}");
    EXPECT_EQ(json_of("(function() local root = {} root.children = {{parent = root}, "
                      "{parent = root}} return root end)()"),
              "{ \"children\" : [ { \"parent\" : null}, { \"parent\" : null}]}");
    // Reached twice without a cycle, a table is written at each place.
    EXPECT_EQ(json_of("(function() local shared = {1} return {shared, shared} end)()"),
              "[ [ 1], [ 1]]");
}

TEST_F(ConfigConversionTest, ConfigurationValuesBecomeOneLuaValue) {
    ConfigValue value =
        parse(allocator, "n = 1 f = 0.5 s = \"str\" b = false a = [1, [2, 3], {k = \"v\"}]");
    LuaStack stack(L);
    config_value_to_lua(stack, value);
    ASSERT_EQ(stack.count(), 1);
    lua_setglobal(L, "value");
    EXPECT_EQ(eval("value.n + value.f"), "1.5");
    EXPECT_EQ(eval("value.s .. tostring(value.b)"), "strfalse");
    // Joins the length 3, the nested 3 and "v" into "33v".
    EXPECT_EQ(eval("#value.a .. value.a[2][2] .. value.a[3].k"), "33v");
}

} // namespace
} // namespace korvalin::test
