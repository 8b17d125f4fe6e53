// The CommandWindow script table over the process console, with keys injected in place of the
// terminal's.
#include "application/script/command_window_script.h"
#include "foundation/console.h"
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "tests/support/injected_keys.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

using test::InjectedKeys;

// Scripts run through run() in a Lua environment of the test's own, so a test compares one string
// that holds either the output or the error.
class CommandWindowScriptTest : public testing::Test {
protected:
    CommandWindowScriptTest() {
        register_command_window_script_api(environment);
        L = environment.state();
    }

    // What the text printed, or the error text.
    std::string run(const std::string& source) {
        testing::internal::CaptureStdout();
        // A chunk that does not load is never called; in both failures the message is read from
        // the top of the stack.
        LuaStack chunk = environment.load_string(source.c_str(), true);
        bool failed = chunk.error || !chunk.call(true, 0);
        // The capture has to end on the error path too, since GoogleTest allows one capture of a
        // stream at a time.
        std::string printed = testing::internal::GetCapturedStdout();
        std::string result = failed ? std::string("error: ") + lua_tostring(L, -1) : printed;
        // Clearing the stack comes after the message is copied, because Lua may free a string it
        // no longer holds.
        lua_settop(L, 0);
        return result;
    }

    static LuaEnvironmentSettings small_settings() {
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 8;
        return settings;
    }

    LuaEnvironment environment{default_allocator(), nullptr, small_settings()};
    lua_State* L;
};

TEST_F(CommandWindowScriptTest, PrintWritesTabSeparatedLines) {
    const struct {
        const char* call;
        const char* printed;
    } cases[] = {
        {"CommandWindow.print('a', 1)", "a\t1\n"},
        {"CommandWindow.print()", "\n"},
        {"CommandWindow.print(nil, true, 2.5, {})", "nil\ttrue\t2.5\ttable\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.call), c.printed) << c.call;
}

TEST_F(CommandWindowScriptTest, TypedLinesAreReadOnceEach) {
    // Without a console nothing is typed and nothing happens.
    ASSERT_EQ(console(), nullptr);
    // select('#') counts results, so 0 means no value at all, not a nil. A failed assert would
    // come back as "error: ..." and not match.
    EXPECT_EQ(run("CommandWindow.open('tools'); CommandWindow.update()\n"
                  "assert(select('#', CommandWindow.read_line()) == 0)\n"
                  "CommandWindow.close()"),
              "");

    create_console();
    InjectedKeys injected;
    console()->set_key_source(InjectedKeys::source, &injected);
    injected.keys = {'h', 'e', 'l', 'p', 13, 13, 'n', 'o'};
    // The first read takes "help", the second the empty line and returns nothing, hence 0. The
    // echo of all eight keys comes before the printed line.
    EXPECT_EQ(run("CommandWindow.update()\n"
                  "local first = CommandWindow.read_line()\n"
                  "CommandWindow.print(first, select('#', CommandWindow.read_line()))"),
              "help\r\n\r\nno"
              "help\t0\n");
    // The empty line was taken without a result; the unfinished one waits for its Enter.
    injected.keys = {'w', 13};
    // The held "no" and the new "w" join to "now", though only the "w" is echoed this time.
    EXPECT_EQ(run("CommandWindow.update()\nCommandWindow.print(CommandWindow.read_line())"),
              "w\r\nnow\n");
    // The console is process-wide and its key source points at the local injected, so it goes
    // before this scope ends.
    destroy_console();
}

} // namespace
} // namespace korvalin
