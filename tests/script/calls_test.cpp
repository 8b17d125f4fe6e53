/*
 * Exercises calls from C++ into Lua: by global name, by table and function name, with typed
 * arguments, and as methods on a referenced table. Scripts are loaded or run first and leave their
 * findings in globals, which the tests read back. Failures are checked in three places: the
 * returned error text, the errors collected by the fixture, and the log. The tests also watch the
 * stack height, since a call that leaves or removes a slot would shift what its caller has there.
 */
#include "script/unit_reference.h"
#include "tests/script/script_fixture.h"
#include "tests/support/log_capture.h"

namespace korvalin::test {
namespace {

class CallsTest : public ScriptFixture {
protected:
    // Calls the global name with one number and returns the error text ("" on success).
    std::string call(const char* name, f64 argument, bool quiet = true) {
        // Opened before the push, so the number lands inside the argument window.
        LuaStack arguments(L);
        lua_pushnumber(L, argument);
        LuaStack results = environment->call_global(name, quiet, arguments);
        // On failure the error text is on top of the stack. It is copied before the stack is
        // cleared, because Lua may free the string once it is no longer referenced.
        std::string text = results.error ? lua_tostring(L, -1) : "";
        lua_settop(L, 0);
        return text;
    }
};

TEST_F(CallsTest, AnErrorComesBackWithTracebackAndLocals) {
    resources.add_lua_bytecode("game", "local function f(a)\n"
                                       "    local s = '  two\\n  lines\\t\\t'\n"
                                       "    error('boom')\n"
                                       "end\n"
                                       "function update(dt)\n"
                                       "    local frames = dt + 1\n"
                                       "    f(frames)\n"
                                       "end\n");
    environment->require("game", false);
    lua_settop(L, 0);
    // With dt = 1, frames is 2 and reaches f as a. The text of s loses its leading blanks, and
    // each later run of spaces, newlines or tabs becomes one space, hence the blank at the end.
    // Level 1 is a C function and has no locals to list.
    EXPECT_EQ(call("update", 1, false), "game.lua:3: boom\n"
                                        "stack traceback:\n"
                                        "  [1] [C]: in function error\n"
                                        "  [2] game.lua:3: in function f\n"
                                        "  [3] game.lua:7:in function <game.lua:5>\n"
                                        "\n"
                                        "local_variables:\n"
                                        "  [2] a = 2, s = two lines \n"
                                        "  [3] dt = 1, frames = 2\n");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, 17), "game.lua:3: boom\n");
}

// An error value need not be a string, and printing a local can fail in its own right. Here the
// message of the failing __tostring takes the place of the value, and level 0 keeps a position
// from being put in front of it.
TEST_F(CallsTest, ErrorValuesWithoutTextAreNamedByType) {
    resources.add_lua_bytecode("game", "function update()\n"
                                       "    local t = setmetatable({}, {__tostring = function() "
                                       "error('bad tostring', 0) end})\n"
                                       "    error({})\n"
                                       "end\n"
                                       "function render() error() end\n");
    environment->require("game", false);
    lua_settop(L, 0);
    std::string text = call("update", 0);
    EXPECT_EQ(first_line(text), "(error object is a table value)");
    EXPECT_NE(text.find("  [2] t = bad tostring\n"), std::string::npos) << text;
    EXPECT_EQ(first_line(call("render", 0)), "(error object is a nil value)");
}

// A __tostring that never returns has a bounded share of the report, also when its loop is
// hot already (compiled code), and the script's own hook is left as it was.
TEST_F(CallsTest, ALocalWhoseTostringNeverReturnsIsNoted) {
    resources.add_lua_bytecode("game", "local function spin(n) local i = 0 "
                                       "  while n == nil or i < n do i = i + 1 end end\n"
                                       "spin(100000)\n"
                                       "function update()\n"
                                       "    local forever = setmetatable({}, {__tostring = "
                                       "function() while true do end end})\n"
                                       "    local hot = setmetatable({}, {__tostring = "
                                       "function() spin() end})\n"
                                       "    local after = 'still here'\n"
                                       "    error('stuck value')\n"
                                       "end\n");
    environment->require("game", false);
    lua_settop(L, 0);
    // Sets a count hook of the script's own. Limiting the report takes a hook too, so this one has
    // to be put back afterwards.
    ASSERT_EQ(run("function count() end debug.sethook(count, '', 1000)"), "");
    std::string text = call("update", 0);
    EXPECT_EQ(first_line(text), "game.lua:7: stuck value");
    const char* noted = "(no text: its __tostring ran past 4194304 instructions)";
    EXPECT_NE(text.find(std::string("forever = ") + noted), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("hot = ") + noted), std::string::npos) << text;
    // The report goes on to the next local after giving up on two values.
    EXPECT_NE(text.find("after = still here"), std::string::npos) << text;
    // Yields 1000 only if both the function and its count were restored; a different function
    // would give false.
    EXPECT_EQ(eval("debug.gethook() == count and select(3, debug.gethook())"), "1000");
    ASSERT_EQ(run("debug.sethook()"), "");
}

// A missing global is not a special case for the caller: it gives a traceback and one collected
// error, as a failure inside a script does.
TEST_F(CallsTest, CallingAnUndefinedGlobalFailsThroughTheHandler) {
    std::string text = call("nothing_here", 0, false);
    EXPECT_EQ(first_line(text), "attempt to call a nil value");
    EXPECT_NE(text.find("stack traceback:\n"), std::string::npos);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(CallsTest, ResultsOfACallByNameAreInTheWindow) {
    ASSERT_EQ(run("function twice(x) return x * 2, 'done' end"), "");
    lua_pushstring(L, "below");
    LuaStack arguments(L);
    lua_pushnumber(L, 21);
    LuaStack results = environment->call_global("twice", false, arguments);
    ASSERT_FALSE(results.error);
    // The base is the number of slots beneath the window. "below" keeps slot 1, the function and
    // its argument are gone, and index(1) is slot 2, which holds 21 * 2 = 42.
    EXPECT_EQ(results.base, 1);
    EXPECT_EQ(results.count(), 2);
    EXPECT_EQ(lua_tonumber(L, results.index(1)), 42);
    EXPECT_STREQ(lua_tostring(L, results.index(2)), "done");
}

TEST_F(CallsTest, MissingFunctionsLeaveTheStackAsItWas) {
    LogCapture log;
    // Strict raises an error when a missing field is read. The lookup must still end as an
    // ordinary "not found" and not let that error out.
    ASSERT_EQ(run("Flow = { go = function() end } "
                  "Strict = setmetatable({}, {__index = function() error('no field') end})"),
              "");
    // A value at the bottom makes the height 1, so a lookup that pops too much shows up as well as
    // one that leaves something behind.
    lua_pushinteger(L, 1);
    LuaStack stack(L);
    const struct {
        const char* table;
        const char* function;
        const char* message;
    } misses[] = {{"Nope", "go", "Lua: Global table not found: Nope"},
                  {"Flow", "stop", "Lua: Function not found: Flow.stop"},
                  {"Strict", "go", "Lua: Function not found: Strict.go"},
                  {nullptr, "nope", "Lua: Function not found: nope"},
                  {"", "nope", "Lua: Function not found: nope"}};
    // A null and an empty table name both mean a global function, and the message then has no
    // table prefix.
    for (const auto& miss : misses) {
        EXPECT_EQ(stack.push_function_by_path(miss.table, miss.function).count(), 0);
        EXPECT_EQ(lua_gettop(L), 1);
        EXPECT_EQ(log.lines().back(), miss.message);
    }
    LuaStack found = stack.push_function_by_path("Flow", "go");
    EXPECT_EQ(found.base, 1);
    EXPECT_TRUE(lua_isfunction(L, found.index(1)));
}

TEST_F(CallsTest, TypedAndCallbackCallsPassTheirArgumentsAndKeepTheStack) {
    ASSERT_EQ(run("Flow = {} function Flow.hit(unit, amount, name) "
                  "  got = tostring(unit ~= nil) .. amount .. name end "
                  "spawner = { spawned = function(self, unit) seen = (self == spawner) "
                  "  and unit end, broken = function() error('oops') end }"),
              "");
    u32 unit_reference = 0x00010002;
    f32 amount = 3;
    char name[8] = "box";
    const i32 types[] = {script_value_unit, script_value_number, script_value_string};
    // Types and slots run in parallel. Each slot is the address of a value of its type; for the
    // string it is the characters themselves, not a pointer to a pointer.
    const void* slots[] = {&unit_reference, &amount, name};
    call_lua_function_typed(L, "Flow", "hit", 3, types, slots);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(eval("got"), "true3box");

    lua_getglobal(L, "spawner");
    // luaL_ref pops the table, so the stack is empty again before the callbacks run.
    i32 spawner = luaL_ref(L, LUA_REGISTRYINDEX);
    u32 reference = 0x00020003;
    call_lua_callback_method(L, spawner, "spawned", {CallbackArgument::unit_tag, reference});
    EXPECT_EQ(lua_gettop(L), 0);
    lua_getglobal(L, "seen");
    // The unit arrives as a light userdata with the reference shifted up one bit and the lowest
    // bit set: 0x00020003 becomes 0x00040007. Had self not been the spawner, seen would be false.
    EXPECT_EQ(lua_touserdata(L, -1), reinterpret_cast<void*>(uintptr_t(0x00020003) << 1 | 1));
    lua_pop(L, 1);
    // Without the unit tag the same reference arrives as nil, and so does an invalid reference
    // with the tag.
    call_lua_callback_method(L, spawner, "spawned", {0, reference});
    EXPECT_EQ(eval("seen"), "nil");
    call_lua_callback_method(L, spawner, "spawned",
                             {CallbackArgument::unit_tag, UnitReference::invalid()});
    EXPECT_EQ(eval("seen"), "nil");

    // -2 is LUA_NOREF, the value for "no reference", so the call must return without touching the
    // stack or reporting an error.
    call_lua_callback_method(L, -2, "spawned", {});
    EXPECT_EQ(lua_gettop(L), 0);
    LogCapture log;
    // A missing method is only logged, whereas one that raises, as "broken" does below, reaches
    // the collected errors.
    call_lua_callback_method(L, spawner, "missing", {});
    EXPECT_EQ(log.lines().back(), "Lua: Callback function not found: missing");
    EXPECT_TRUE(errors.empty());
    call_lua_callback_method(L, spawner, "broken", {});
    EXPECT_EQ(lua_gettop(L), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("oops"), std::string::npos);
}

TEST_F(CallsTest, APanicEndsTheProgramWithTheErrorText) {
    // The library calls the panic function when an error finds no protected call to return to.
    EXPECT_EQ(lua_atpanic(L, lua_default_panic), lua_default_panic);
    // The statement runs in a separate process, so its exit does not end the test run, and the
    // text is matched against what that process writes to stderr.
    EXPECT_EXIT(
        {
            lua_pushstring(L, "unprotected");
            lua_default_panic(L);
        },
        testing::ExitedWithCode(1), "Lua error outside a protected call: unprotected");
}

} // namespace
} // namespace korvalin::test
