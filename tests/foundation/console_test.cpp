/*
 * Feeds key codes into a console and checks its echo, the lines it hands out and what stays
 * buffered, then tests the decoder that turns terminal bytes into such keys. Keys pass from the
 * injected source through update into the line buffer, and read_line takes a line out once Enter
 * has come. The death tests cover the quit signals in child processes, because handlers and the
 * quit request belong to the whole process.
 */
#include "foundation/console.h"
#include "foundation/text/string_helpers.h"
#include "tests/support/injected_keys.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

using test::InjectedKeys;

// The key source is given the address of injected, so an instance must stay where it was built.
struct ConsoleWithKeys {
    Console console;
    InjectedKeys injected;

    ConsoleWithKeys() { console.set_key_source(InjectedKeys::source, &injected); }
    // Takes the keys and returns what was echoed.
    std::string type(const std::vector<u16>& keys) {
        // Appended, so any keys an earlier update left behind still come first.
        injected.keys.insert(injected.keys.end(), keys.begin(), keys.end());
        testing::internal::CaptureStdout();
        console.update();
        return testing::internal::GetCapturedStdout();
    }
    // capacity must not exceed the 512 bytes of the local array, as it is passed on unchecked.
    std::string read_line(u32 capacity = 256) {
        char bytes[512];
        u32 count = console.read_line(bytes, capacity);
        return std::string(bytes, count);
    }
};

TEST(Console, LinesEndAtEnterAndLeaveWhatFollows) {
    ConsoleWithKeys c;
    EXPECT_EQ(c.type({'a', 'b', 13, 'c'}), "ab\r\nc");
    EXPECT_EQ(c.read_line(), "ab");
    // The c typed after Enter stays buffered as the start of the next line. With no Enter behind
    // it, the read below returns nothing and leaves it there.
    EXPECT_EQ(c.console.length, 1u);
    EXPECT_EQ(c.read_line(), "");
    // 0 and Escape are ignored; Backspace takes c.
    EXPECT_EQ(c.type({0, 27, 8, 'd', 13}), "\b \bd\r\n");
    EXPECT_EQ(c.read_line(), "d");
    EXPECT_EQ(c.console.length, 0u);
}

TEST(Console, LineEditingAndConversion) {
    struct Case {
        const char* name;
        std::vector<u16> keys;
        // Capacity 4 takes not even a one-byte letter, so it is not enough that the character's
        // own bytes would fit. With 5, the three-byte 0x20AC is taken once and the second one is
        // dropped.
        u32 capacity;
        std::string line;
    };
    const Case cases[] = {
        {"backspace on an empty line", {8, 8, 'x', 13}, 256, "x"},
        {"two-byte and three-byte characters", {0xE9, 0x20AC, 13}, 256, "\xC3\xA9\xE2\x82\xAC"},
        {"a surrogate pair is two three-byte sequences",
         {0xD83D, 0xDE00, 13},
         256,
         "\xED\xA0\xBD\xED\xB8\x80"},
        {"backspace takes both halves of a pair", {'a', 0xD83D, 0xDE00, 8, 13}, 256, "a"},
        {"a lone surrogate is kept as its unit", {0xDC00, 13}, 256, "\xED\xB0\x80"},
        {"capacity 5 takes one character", {0x20AC, 0x20AC, 13}, 5, "\xE2\x82\xAC"},
        {"capacity 4 takes nothing", {'a', 13}, 4, ""},
    };
    for (const Case& c : cases) {
        ConsoleWithKeys console;
        console.type(c.keys);
        EXPECT_EQ(console.read_line(c.capacity), c.line) << c.name;
        // Holds for the short capacities too: what did not fit is discarded, not kept for the next
        // read.
        EXPECT_EQ(console.console.length, 0u) << c.name << ": the whole line leaves the buffer";
    }
    // What a typed pair becomes reads back as the same pair.
    char16_t units[3];
    // The array has room for both halves and the terminator, up to which the u16string below
    // reads.
    utf8_to_utf16("\xED\xA0\xBD\xED\xB8\x80", units);
    EXPECT_EQ(std::u16string(units), u"\xD83D\xDE00");
}

// Enter takes a place in the buffer like any other key, so a full line can't be ended. Backspace
// frees one place and Enter fills it, which leaves line_capacity - 1 letters. They are plain
// ASCII, so bytes and keys count the same.
TEST(Console, FullLineRefusesMoreKeysEvenEnter) {
    ConsoleWithKeys c;
    std::vector<u16> keys;
    for (u32 i = 0; i < Console::line_capacity; ++i)
        keys.push_back(u16('a' + i % 26));
    c.type(keys);
    EXPECT_EQ(c.type({'!', 13}), ""); // neither echoed nor stored
    EXPECT_EQ(c.console.length, Console::line_capacity);
    EXPECT_EQ(c.read_line(), "");
    c.type({8, 13});
    std::string line = c.read_line(512);
    EXPECT_EQ(line.size(), Console::line_capacity - 1);
    EXPECT_EQ(line.find('!'), std::string::npos);
}

TEST(TerminalKeyDecoder, TurnsTerminalBytesIntoKeys) {
    struct Case {
        const char* name;
        // Each string is one decode call on the same decoder, which must remember an unfinished
        // character between calls: 0xC3 gives no key, then 0xA9 completes 0xE9.
        std::vector<std::string> reads;
        std::vector<u16> keys;
    };
    const Case cases[] = {
        {"enter, line feed and delete", {"a\r\n\x7f"}, {'a', 13, 13, 8}},
        {"arrow and function keys are dropped", {"\x1b[A\x1bOPx\x1b[15~"}, {'x'}},
        {"escape before a key is alt with it", {"\x1bq"}, {'q'}},
        {"a character split across reads", {"\xC3", "\xA9"}, {0xE9}},
        {"above U+FFFF", {"\xF0\x9F\x98\x80"}, {0xD83D, 0xDE00}},
        {"broken sequences", {"\xC3x", "\x80", "\xED\xA0\x80"}, {0xFFFD, 'x', 0xFFFD, 0xFFFD}},
    };
    for (const Case& c : cases) {
        TerminalKeyDecoder decoder;
        std::vector<u16> keys;
        for (const std::string& bytes : c.reads) {
            u16 out[64];
            u32 count =
                decoder.decode(reinterpret_cast<const u8*>(bytes.data()), u32(bytes.size()), out);
            // A call may give up to three keys more than its bytes. The longest read here has 12
            // bytes, so 15 keys at most, well within out.
            ASSERT_LE(count, bytes.size() + 3) << c.name;
            keys.insert(keys.end(), out, out + count);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

// The quit request is never cleared, so each signal is tried in a process of its own.
TEST(ConsoleDeathTest, QuitSignalsOnlyRequestQuit) {
    // The child's exit code tells what failed: 2 if a quit was requested before any signal, 3 if
    // the signal did not leave the request at exactly 1.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                create_console();
                if (console_quit_requested())
                    std::_Exit(2);
                std::raise(signal);
                std::_Exit(console_quit_requested() == 1 ? 0 : 3);
            },
            testing::ExitedWithCode(0), "")
            << strsignal(signal);
    }
}

// The first request went unheard (a script stuck in a loop): the second one ends the process as
// its signal would.
TEST(ConsoleDeathTest, ASecondQuitSignalEndsTheProcessAtOnce) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Reaching _Exit(0) means that the second signal was survived, which fails the test since
        // a death by that signal is expected.
        EXPECT_EXIT(
            {
                create_console();
                std::raise(signal);
                std::raise(signal);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal), "")
            << strsignal(signal);
    }
}

TEST(ConsoleDeathTest, DestroyGivesSignalsTheirDefaultBack) {
    // One signal is enough to end the process here; with the console still in place, the first
    // would only request a quit.
    EXPECT_EXIT(
        {
            create_console();
            destroy_console();
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

} // namespace
} // namespace korvalin
