/*
 * Checks path variable expansion with replaceable value sources, so that the expected strings can
 * be written out exactly. Most cases go through expanded() with fixed folders, host and clock,
 * while the last test takes the machine's own sources and a Steam hub filled by hand. Random
 * letters come from an engine-wide generator that every expansion advances, so a test must seed it
 * right before the call whose letters it predicts.
 */
#include "application/path_variables.h"
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_registry.h"
#include "platform/os/file.h"
#include "platform/steamworks/steam_hub.h"
#include "steam/steam_services.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

// 2024-02-29 23:59:58 UTC.
constexpr i64 fixed_time = 1709251198;

bool fake_steam_user(String& out) {
    out.assign("/steam/%HOSTNAME%");
    return true;
}
// Stands for a source without an answer: %STEAMUSER% then falls back to the %APPDATA% value, while
// %APPDATA% and %HOSTNAME% become empty.
bool no_folder(String&) {
    return false;
}
bool fake_app_data(String& out) {
    out.assign("/home/player/%APPDATA%");
    return true;
}
bool fake_host(String& out) {
    out.assign("host-%RANDOM%");
    return true;
}
i64 fake_now() {
    return fixed_time;
}

const PathVariableSources fake_sources = {no_folder, fake_app_data, fake_host, fake_now};

std::string expanded(const char* text, const PathVariableSources& sources = fake_sources) {
    String path(default_allocator(), text);
    expand_path_variables(path, sources);
    return path.c_str();
}

// Formats in the machine's own time zone, so the expected %DATE% and %TIME% hold wherever the test
// runs.
std::string local_time(const char* format) {
    std::time_t now = std::time_t(fixed_time);
    std::tm local = {};
    localtime_r(&now, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The letters the next eight draws of the engine-wide generator give, from state.
std::string letters_after(u32 state) {
    std::string letters;
    for (int i = 0; i < 8; ++i) {
        // The state steps before its letter is taken, wrapping at 32 bits. From 1234 it becomes
        // 3067928073, whose remainder by 26 is 15, so the first letter is p.
        state = state * 1664525u + 1013904223u;
        letters.push_back(char('a' + state % 26));
    }
    return letters;
}

TEST(PathVariables, EachVariableExpandsOnceAndValuesAreNotSearchedAgain) {
    expanded(""); // the process's session value is drawn by the first call
    seed_global_random(1234);
    std::string random = letters_after(1234);
    struct Case {
        const char* path;
        std::string expected;
    };
    // The fake values hold variable names themselves, so a second search would change them. Names
    // match by exact case, unknown ones stay as written, and a spare percent sign on either side
    // is kept.
    const Case cases[] = {
        {"%APPDATA%\\save", "/home/player/%APPDATA%\\save"},
        {"%STEAMUSER%/x", "/home/player/%APPDATA%/x"},
        {"%UTCDATE%_%UTCTIME%", "2024-02-29_23.59.58"},
        {"%DATE% %TIME%", local_time("%Y-%m-%d") + " " + local_time("%H.%M.%S")},
        {"%HOSTNAME%", "host-%RANDOM%"},
        {"%RANDOM%.%RANDOM%", random + "." + random},
        {"%appdata% %Date% %OTHER% 100%", "%appdata% %Date% %OTHER% 100%"},
        {"%%APPDATA%%", "%/home/player/%APPDATA%%"},
    };
    for (const Case& c : cases) {
        // Each expansion uses up eight draws even without %RANDOM% in the path, so without a new
        // seed the later cases would get other letters.
        seed_global_random(1234);
        EXPECT_EQ(expanded(c.path), c.expected) << c.path;
    }
    const PathVariableSources with_steam = {fake_steam_user, no_folder, no_folder, fake_now};
    EXPECT_EQ(expanded("%STEAMUSER%|%APPDATA%|%HOSTNAME%", with_steam), "/steam/%HOSTNAME%||");
}

TEST(PathVariables, EveryCallDrawsEightLettersAndKeepsTheSession) {
    std::string session = expanded("%SESSION%");
    ASSERT_EQ(session.size(), 8u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);

    seed_global_random(77);
    EXPECT_EQ(expanded("plain/path"), "plain/path");
    // Eight draws were made: the next one is the ninth step from the seed.
    u32 state = 77;
    // Eight steps belong to the expansion above and the ninth to global_random() itself, which
    // returns the whole state.
    for (int i = 0; i < 9; ++i)
        state = state * 1664525u + 1013904223u;
    EXPECT_EQ(global_random(), state);

    std::string first = expanded("%RANDOM% %SESSION%");
    std::string second = expanded("%RANDOM% %SESSION%");
    // Characters 0 to 7 are the random letters, 8 is the blank, and the session starts at 9.
    EXPECT_NE(first.substr(0, 8), second.substr(0, 8));
    EXPECT_EQ(first.substr(9), session);
    EXPECT_EQ(second.substr(9), session);
}

// The machine's %STEAMUSER% is the hub user's folder while the services run, and the per-user
// data folder otherwise.
TEST(PathVariables, TheSteamUserFolderIsTheHubUsersWhileTheServicesRun) {
    std::string app_data;
    os::user_data_directory(app_data);
    steamworks::hub_reset();
    steamworks::hub_add_user({0x0110000100000001, "Ada", "english", "GB", true, false, "/hub/1"});
    steamworks::hub_set_current_context(steamworks::hub_create_context(0x0110000100000001, 480));
    ThreadRegistry registry("main");
    steam_init(registry, {}, "");
    // Expanded before the shutdown, because the same call afterwards gives the per-user data
    // folder.
    std::string with_steam = expanded("%STEAMUSER%/save", machine_path_variable_sources());
    steam_shutdown();
    EXPECT_EQ(with_steam, "/hub/1/save");
    EXPECT_EQ(expanded("%STEAMUSER%/save", machine_path_variable_sources()), app_data + "/save");
    steamworks::hub_reset();
}

} // namespace
} // namespace korvalin
