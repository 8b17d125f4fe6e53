#include "foundation/fatal_error.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace korvalin {
namespace {

void present_to_stderr(const char* caption, const char* text) {
    std::fprintf(stderr, "presented [%s] %zu characters\n", caption, std::strlen(text));
}

TEST(FatalErrorDeathTest, MessageToStandardErrorAndExitCodeOne) {
    EXPECT_EXIT(show_fatal_error("No usable render device (%s, %d).", "adapter", 3),
                testing::ExitedWithCode(1),
                "Fatal Error!\nNo usable render device \\(adapter, 3\\)\\.");
    // The cause stands above the text on standard error; the presenter sees the text alone.
    EXPECT_EXIT(
        {
            set_fatal_error_presenter(present_to_stderr);
            show_fatal_error_caused_by("boot.lua:3: attempt to call a nil value", "Exit (%d).", 1);
        },
        testing::ExitedWithCode(1),
        "Fatal Error!\nboot.lua:3: attempt to call a nil value\nExit \\(1\\)\\.\n"
        "presented \\[Fatal Error!\\] 9 characters");
}

TEST(FatalErrorDeathTest, PresenterSeesTheTextCutTo4095) {
    std::string long_text(5000, 'x');
    EXPECT_EXIT(
        {
            set_fatal_error_presenter(present_to_stderr);
            show_fatal_error("%s", long_text.c_str());
        },
        testing::ExitedWithCode(1), "presented \\[Fatal Error!\\] 4095 characters");
}

// The end is the same from every thread, whatever threads run: handlers registered for
// quick_exit run (the terminal's mode is restored in one) and see that the engine did not end in
// order; atexit handlers (one would change the exit code to 2) and static destructors do not, so a
// joinable thread held by a static (whose destructor would abort) ends with the process.
TEST(FatalErrorDeathTest, FatalExitRunsOnlyQuickExitHandlers) {
    EXPECT_EXIT(
        {
            set_engine_running(true);
            std::atexit([] { std::_Exit(2); });
            std::at_quick_exit(
                [] { std::fputs(engine_running() ? "running\n" : "stopped\n", stderr); });
            static std::thread busy([] {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            });
            fatal_exit();
        },
        testing::ExitedWithCode(1), "stopped");
}

// Off the main thread the process ends without exit handlers (which would run static destructors
// under a main thread still at work): a handler that ran would change the exit code to 2.
TEST(FatalErrorDeathTest, AFatalErrorOnAWorkerThreadEndsWithoutExitHandlers) {
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(2); });
            std::thread worker([] { show_fatal_error("Corrupt game data in %s", "mods/broken"); });
            for (;;)
                std::this_thread::yield();
        },
        testing::ExitedWithCode(1), "Fatal Error!\nCorrupt game data in mods/broken");
}

TEST(FormatMessage, LongTextsKeepHeadAndTail) {
    auto text_of = [](size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text.push_back(char('a' + i % 26));
        return text;
    };
    struct Case {
        size_t length;
        std::string expected;
    };
    std::string t2048 = text_of(2048), t524288 = text_of(524288);
    const Case cases[] = {
        {2047, text_of(2047)},
        {2048, t2048.substr(0, 1008) + "\n\n[...]\n\n" + t2048.substr(2048 - 1024)},
        {524287,
         text_of(524287).substr(0, 1008) + "\n\n[...]\n\n" + text_of(524287).substr(524287 - 1024)},
        {524288, t524288.substr(0, 2047)},
    };
    for (const Case& c : cases) {
        std::string text = text_of(c.length);
        const char* message = format_message("%s", text.c_str());
        EXPECT_EQ(std::string(message), c.expected) << c.length;
    }
    EXPECT_EQ(std::strlen(format_message("%s", t2048.c_str())), 2041u);
}

TEST(FormatMessage, SixteenBuffersInTurn) {
    const char* first = format_message("text %d", 0);
    for (int i = 1; i < 16; ++i)
        EXPECT_NE(format_message("text %d", i), first);
    EXPECT_STREQ(first, "text 0");
    EXPECT_EQ(format_message("text %d", 16), first);
    EXPECT_STREQ(first, "text 16");
}

} // namespace
} // namespace korvalin
