/*
 * Checks how the environment loads Lua modules and what it refuses to compile. Tests put chunks
 * into the fixture's resource store, load them through the engine or a script, and compare the
 * value or error as text. Most of them turn on a guard that is open while a require loads its
 * module and closed otherwise, and on what package.loaded holds afterwards.
 */
#include "tests/script/script_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_fixtures.h"

#include <cstring>
#include <string>

namespace korvalin::test {
namespace {

class LoadingTest : public ScriptFixture {
protected:
    // require(name) through the engine, quiet; the module's value as text or "error: ...".
    std::string require(const char* name) {
        // The second argument keeps a failure out of the fixture's errors list; passing false
        // reports it there.
        LuaStack module = environment->require(name, true);
        EXPECT_EQ(module.count(), 1);
        std::string text;
        if (module.error) {
            // The text is copied into a std::string because Lua's pointer is good only while the
            // value stays on the stack, which is cleared below.
            text = std::string("error: ") + lua_tostring(L, -1);
        } else {
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, module.index(1));
            lua_call(L, 1, 1);
            text = lua_tostring(L, -1);
        }
        lua_settop(L, 0);
        return text;
    }
};

TEST_F(LoadingTest, RequireRunsABytecodeModuleOnceAndRecordsTheOrder) {
    resources.add_lua_bytecode("a", "runs = (runs or 0) + 1 local b = require('b') "
                                    "return { name = 'a', b = b }");
    resources.add_lua_bytecode("b", "return 'b value'");
    // Just the start is compared, since a table's text goes on with its address.
    EXPECT_EQ(require("a").substr(0, 6), "table:");
    EXPECT_EQ(require("a").substr(0, 6), "table:");
    EXPECT_EQ(eval("runs"), "1");
    EXPECT_EQ(eval("package.loaded.a.b"), "b value");
    // The order is that of finishing, not of asking: a requires b while it is still running, so b
    // is recorded first.
    EXPECT_EQ(eval("table.concat(package.load_order, ',')"), "b,a");
    EXPECT_TRUE(errors.empty());
}

TEST_F(LoadingTest, AModuleThatReturnsNothingTruthyIsRecordedAsTrue) {
    resources.add_lua_bytecode("f", "return false");
    resources.add_lua_bytecode("n", "local x = 1");
    resources.add_lua_bytecode("self", "return require('self')");
    // The caller gets the module's own false, but true is recorded, so the second require returns
    // true without running it again.
    EXPECT_EQ(require("f"), "false");
    EXPECT_EQ(require("f"), "true");
    EXPECT_EQ(require("n"), "nil");
    EXPECT_EQ(eval("package.loaded.n"), "true");
    // The inner require finds the module already marked and gets true, instead of running it again
    // without end.
    EXPECT_EQ(require("self"), "true");
}

TEST_F(LoadingTest, SourceTextCannotBeRequiredButTheEngineMayCompileIt) {
    const char* source = "return 'compiled'";
    resources.add_lua_source("text", source);
    EXPECT_EQ(require("text"), "error: Loading Lua source text is not allowed here");
    EXPECT_EQ(eval("package.loaded.text"), "nil");

    LuaStack chunk = environment->load_string(source, false);
    ASSERT_FALSE(chunk.error);
    ASSERT_TRUE(chunk.call(false, 1));
    EXPECT_STREQ(lua_tostring(L, -1), "compiled");
    lua_settop(L, 0);
    // load_string's permission covers just its own call: afterwards both kinds are forbidden
    // again.
    EXPECT_TRUE(environment->forbids_source() && environment->forbids_bytecode());
}

TEST_F(LoadingTest, ScriptsCompileNothingOutsideARequire) {
    ASSERT_EQ(run("function update() return loadstring('return 1') end"), "");
    LuaStack none;
    LuaStack results = environment->call_global("update", false, none);
    // loadstring reports a refusal the usual Lua way, as nil and a message, so the call itself
    // succeeds with two values.
    ASSERT_EQ(results.count(), 2);
    EXPECT_TRUE(lua_isnil(L, results.index(1)));
    EXPECT_STREQ(lua_tostring(L, results.index(2)), "Loading Lua source text is not allowed here");
    lua_settop(L, 0);

    // Bytecode made by string.dump is refused too, and the guard status is a syntax error.
    ASSERT_EQ(run("dumped = string.dump(function() return 1 end)"), "");
    lua_getglobal(L, "dumped");
    size_t size;
    // Bytecode may contain zero bytes, so the length is taken along. The string stays on the stack
    // while load_chunk reads it, which keeps the pointer good.
    const char* bytes = lua_tolstring(L, -1, &size);
    EXPECT_EQ(environment->load_chunk(L, bytes, size, "=dumped"), LUA_ERRSYNTAX);
    EXPECT_STREQ(lua_tostring(L, -1), "Loading Lua bytecode is not allowed here");
    lua_settop(L, 0);
}

TEST_F(LoadingTest, DofileWorksInsideAModuleOnly) {
    resources.add_lua_bytecode("helper", "return 'helped', 2");
    resources.add_lua_bytecode("inner", "return 'inner'");
    resources.add_lua_bytecode("outer", "local h, n = dofile('helper') "
                                        "local i = require('inner') return i .. h .. n");
    // dofile hands over all the chunk's values: 'inner' .. 'helped' .. 2. It comes before the
    // nested require, while the guard is still open.
    EXPECT_EQ(require("outer"), "innerhelped2");
    // A nested require closes the guard when it returns: the rest of the outer chunk compiles
    // nothing, and the next require opens it again.
    resources.add_lua_bytecode("nested", "return 'nested'");
    resources.add_lua_bytecode("after", "require('nested') return dofile('helper')");
    // 48 characters are the 7 of "error: ", the 40 of the message and the newline, which shows
    // that nothing but the traceback follows.
    EXPECT_EQ(require("after").substr(0, 48), "error: Loading Lua bytecode is not allowed here\n");
    // The parentheses cut dofile's two values down to the first.
    resources.add_lua_bytecode("fresh", "return (dofile('helper'))");
    resources.add_lua_bytecode("again", "require('inner') return require('fresh')");
    EXPECT_EQ(require("again"), "helped");

    ASSERT_EQ(run("function update() return dofile('helper') end"), "");
    LuaStack none;
    LuaStack results = environment->call_global("update", true, none);
    EXPECT_TRUE(results.error);
    EXPECT_EQ(std::string(lua_tostring(L, -1)).substr(0, 41),
              "Loading Lua bytecode is not allowed here\n");
    lua_settop(L, 0);
}

TEST_F(LoadingTest, MissingModulesFailWithTheirNameAndCanBeRetried) {
    // One name is unknown to the store and the other is marked as missing; both must give the same
    // message.
    resources.add_missing("lua", "gone");
    EXPECT_EQ(require("absent"), "error: Resource not found: absent.lua");
    EXPECT_EQ(require("gone"), "error: Resource not found: gone.lua");
    EXPECT_EQ(eval("package.loaded.absent"), "nil");
    // The failure left nothing in package.loaded, so the next require looks the resource up again.
    resources.add_lua_bytecode("absent", "return 'late'");
    EXPECT_EQ(require("absent"), "late");

    // The message has 31 characters; the newline and the "s" after it show that a traceback
    // follows.
    EXPECT_EQ(run("require('nowhere')").substr(0, 33), "Resource not found: nowhere.lua\ns");
    EXPECT_TRUE(errors.empty());
    environment->require("nowhere", false);
    lua_settop(L, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Resource not found: nowhere.lua");
}

TEST_F(LoadingTest, AChunkSizeBeyondTheStoredDataIsRefused) {
    // Damaged data: the header claims more bytes than the resource holds, or more than it can.
    std::string chunk = compile_lua("return 'whole'", "long");
    // A resource is an 8-byte header, with the chunk's size in the first four bytes, then the
    // chunk. The second claim is 16 below 2^32, so a check that added 16 or more to it in 32 bits
    // would wrap round to a small number and let it pass.
    for (u32 claimed : {u32(chunk.size()) + 65536u, 0xfffffff0u}) {
        std::string resource(8, '\0');
        std::memcpy(&resource[0], &claimed, sizeof claimed);
        // Each claim gets a name of its own, so the second require can't meet what the first left.
        std::string name = "long" + std::to_string(claimed);
        resources.add("lua", name.c_str(), resource + chunk);
        EXPECT_EQ(require(name.c_str()),
                  "error: Resource damaged: " + name + ".lua claims a chunk larger than its data")
            << claimed;
    }
    // Shorter than the header itself.
    resources.add("lua", "stub", std::string(3, '\xff'));
    EXPECT_EQ(require("stub"),
              "error: Resource damaged: stub.lua claims a chunk larger than its data");
}

TEST_F(LoadingTest, ARuntimeErrorInAModuleComesBackWithATraceback) {
    resources.add_lua_bytecode("broken", "local x = 1\nerror('no good')");
    std::string text = require("broken");
    EXPECT_EQ(text.substr(0, 33), "error: broken.lua:2: no good\nstac");
    EXPECT_NE(text.find("in main chunk"), std::string::npos);
    // The traceback lists local variables with their values, not just the calls.
    EXPECT_NE(text.find("x = 1"), std::string::npos);
}

TEST_F(LoadingTest, PrintJoinsItsArgumentsWithTabsIntoTheLog) {
    LogCapture log;
    ASSERT_EQ(run("print('a', 1, nil) print_warning('careful') print()"), "");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Lua: a\t1\tnil");
    EXPECT_EQ(lines[1], "Lua: [warning] careful");
    EXPECT_EQ(lines[2], "Lua: ");

    // print looks the global tostring up at each call. A number passes because Lua converts it to
    // a string; nil can't be converted and raises the error.
    ASSERT_EQ(run("tostring = function() return 5 end print('x')"), "");
    EXPECT_EQ(log.lines().back(), "Lua: 5");
    EXPECT_EQ(first_line(run("tostring = function() return nil end print('x')")),
              "'tostring' must return a string to 'print'");
}

} // namespace
} // namespace korvalin::test
