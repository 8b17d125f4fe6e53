/*
 * Drives the script game from construction through boot, frames and destruction, and checks what
 * its Lua script did from the log, the Lua stack and the state of the Steam services. A test
 * compiles its settings first, adds a boot script under the name they give, then makes the game;
 * where setup() is called, it comes before init(). The game reads settings, resources, registry
 * and options that the fixture owns, so it has to be destroyed before them. A second fixture puts
 * an in-process platform hub underneath, and the fatal cases run in child processes so that the
 * test outlives them.
 */
#include "application/application_options.h"
#include "application/script_game.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_registry.h"
#include "platform/steamworks/steam_hub.h"
#include "resource/crash_report.h"
#include "steam/steam.h"
#include "steam/steam_services.h"
#include "tests/support/crash_report_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

// The script game over a real resource manager that holds the boot scripts, with settings
// compiled from SJSON text, as the application hands them over.
class ScriptGameTest : public testing::Test {
protected:
    // The game goes first because its settings root points into the blob, which is freed by hand
    // here and not by a member's destructor.
    ~ScriptGameTest() override {
        game.reset();
        default_allocator().deallocate(blob.data);
    }

    // Call this before make_game(), which takes the root of the blob made here. It returns void
    // because ASSERT_EQ needs that, and a failed parse ends only this helper, not the test that
    // called it.
    void settings(const std::string& text) {
        default_allocator().deallocate(blob.data);
        ConfigValue tree(default_allocator());
        SjsonReport report;
        ASSERT_EQ(sjson_parse({text.data(), u32(text.size())}, tree, report), nullptr)
            << report.text;
        // The tree lives only for this call; the blob stays, and belongs to the default allocator
        // that the destructor and the next call give it back to.
        blob = write_binary_config(default_allocator(), tree, false);
    }

    // The fixture keeps ownership: the reference returned is good until the game is reset or
    // another one is made.
    ScriptGame& make_game() {
        ScriptGameServices services;
        services.resources = &resources.manager();
        services.settings = BinaryConfigValue::root(blob.data);
        services.thread_registry = &registry;
        services.options = &options;
        game = std::make_unique<ScriptGame>(nullptr, services);
        return *game;
    }

    // A function's static is built on first use and outlives every fixture, so the options can be
    // initialised from it whichever test runs first.
    static Array<String>& no_arguments() {
        static Array<String> arguments(default_allocator());
        return arguments;
    }

    MemoryResources resources;
    ThreadRegistry registry{"main"};
    ApplicationOptions options{no_arguments()};
    BinaryConfigBlob blob;
    std::unique_ptr<ScriptGame> game;
};

// The lines the script printed.
std::vector<std::string> printed(const LogCapture& log) {
    // Searching backwards from position 0 can match only at the start, so a line that merely
    // contains the prefix further on is dropped.
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        if (line.rfind("Lua: ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

TEST_F(ScriptGameTest, BootFramesAndShutdownRunInOrder) {
    settings("boot_script = \"game/boot\"\n");
    resources.add_lua_bytecode("game/boot", R"(
        local frames = 0
        print("loaded", type(Sjson), type(Vector3), type(FlockVisualizer), type(Steam), type(Cloud))
        function init() print("init") end
        function update(dt) frames = frames + 1; print("update", dt) end
        function render() print("render", frames) end
        function shutdown() print("shutdown", frames) end
    )");
    // Held by pointer so that the capture can end before the checks do, once the lines are copied.
    // It spans setup to destruction, and the whole log is compared, so an extra line from the
    // engine would fail the test too.
    auto log = std::make_unique<LogCapture>();

    ScriptGame& booted = make_game();
    booted.setup();
    EXPECT_NE(steam_services().voip, nullptr) << "the Steam services start with the game's setup";
    booted.init();
    booted.update(0.25f);
    booted.render();
    booted.update(0.5f);
    booted.render();
    // Running frames leaves the flag down and request_exit() raises it; the script's shutdown
    // comes from the reset below.
    EXPECT_FALSE(booted.exit_requested());
    booted.request_exit();
    EXPECT_TRUE(booted.exit_requested());
    game.reset();
    std::vector<std::string> lines = log->lines();
    log.reset();
    EXPECT_EQ(steam_services().voip, nullptr) << "the Steam services stop with the game";

    // The tables of every registrar are there as the boot script loads.
    std::vector<std::string> expected = {
        "Lua: loaded\ttable\ttable\ttable\ttable\ttable",
        "Lua: init",
        "Lua: update\t0.25",
        "Lua: render\t1",
        "Lua: update\t0.5",
        "Lua: render\t2",
        "Lua: shutdown\t2",
    };
    // The script counts a frame in update, so render prints 1 and then 2, and shutdown still sees
    // 2. The steps 0.25 and 0.5 are exact in binary and print without rounding.
    EXPECT_EQ(lines, expected);
}

// Results that init leaves must be gone after boot, and a frame's results before the next update.
// Were they kept, the depth after the second frame would be 6 instead of 3.
TEST_F(ScriptGameTest, EachFrameStartsOnAnEmptyStack) {
    settings("boot_script = \"boot\"\n");
    resources.add_lua_bytecode("boot", R"(
        function init() return 1, 2, 3 end
        function update(dt) return dt end
        function render() return "a", "b" end
        function shutdown() end
    )");
    ScriptGame& booted = make_game();
    booted.init();
    lua_State* L = booted.environment().state();
    EXPECT_EQ(lua_gettop(L), 0);
    for (int frame = 0; frame < 3; ++frame) {
        booted.update(1.0f / 60);
        booted.render();
        // update's one result and render's two; the next update starts afresh.
        EXPECT_EQ(lua_gettop(L), 3);
    }
}

// No resource named "boot" is added, so the empty log also shows that making and destroying a game
// does not look the script up; that happens in init().
TEST_F(ScriptGameTest, AGameThatNeverBootedCallsNoScriptOnDestruction) {
    settings("boot_script = \"boot\"\n");
    LogCapture log;
    make_game();
    game.reset();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(steam_services().voip, nullptr);
}

// The game over an in-process platform hub whose one user is logged on, so that the Steam
// services start with the game's setup.
class SteamScriptGameTest : public ScriptGameTest {
protected:
    // The context has to be current before a test calls setup(), which is when the game starts its
    // Steam services.
    void SetUp() override {
        steamworks::hub_reset();
        steamworks::hub_add_user({user, "Ada"});
        context = steamworks::hub_create_context(user, 480);
        steamworks::hub_set_current_context(context);
    }
    // The game stops its services on the hub's context, so it goes before the hub is reset. The
    // base destructor would be too late for that, as it runs after TearDown.
    void TearDown() override {
        game.reset();
        steamworks::hub_reset();
    }

    static constexpr u64 user = 0x0110000100000001;
    steamworks::SteamHubContext* context = nullptr;
};

// The platform callbacks of a frame run before the script's update: what arrived before the
// frame is there for the script in that frame, not the next.
TEST_F(SteamScriptGameTest, PlatformCallbacksRunBeforeTheScriptsUpdateEachFrame) {
    settings("boot_script = \"boot\"\n");
    resources.add_lua_bytecode("boot", R"(
        function init() end
        function update(dt) print("update", Steam.install_event()) end
        function render() end
        function shutdown() end
    )");
    LogCapture log;
    ScriptGame& booted = make_game();
    booted.setup();
    ASSERT_NE(steam_services().steam, nullptr);
    booted.init();
    for (u32 app_id : {1234u, 5678u}) {
        SteamDlcInstalled installed{app_id};
        steamworks::hub_post_callback(context, Steam::dlc_installed_callback, &installed,
                                      sizeof installed, false);
        booted.update(0.25f);
    }
    // Nothing was posted for this frame, so the script gets nil: an event is handed out once. Had
    // callbacks run after the update, the three lines would read nil, 1234, 5678.
    booted.update(0.25f);
    EXPECT_EQ(printed(log), (std::vector<std::string>{"Lua: update\t1234", "Lua: update\t5678",
                                                      "Lua: update\tnil"}));
}

// The script shuts down and its tables are let go while the platform services still run; they
// stop only once nothing of the script can reach them.
TEST_F(SteamScriptGameTest, ScriptTablesGoBeforeThePlatformServicesStop) {
    settings("boot_script = \"boot\"\n");
    resources.add_lua_bytecode("boot", R"(
        function init() end
        function update(dt) end
        function render() end
        function shutdown() print("shutdown", Steam.connected(), Steam.user_name(Steam.user_id())) end
    )");
    LogCapture log;
    ScriptGame& booted = make_game();
    booted.setup();
    booted.init();
    booted.update(0.25f);
    // Checked first so that the false after the reset is known to come from the game's
    // destruction.
    ASSERT_TRUE(steamworks::hub_initialised(context));
    game.reset();
    // Shutdown can print true and the user's name only if the services still answer while it runs.
    EXPECT_EQ(printed(log), std::vector<std::string>{"Lua: shutdown\ttrue\tAda"});
    EXPECT_FALSE(steamworks::hub_initialised(context));
    EXPECT_EQ(steam_services().steam, nullptr);
}

// Each case dies in a child process, which writes its report to a path the parent then reads. The
// parent's own game is never booted, so resetting it runs no script.
TEST_F(ScriptGameTest, ScriptErrorsEndTheProcessWithACrashReport) {
    struct Case {
        const char* boot_script;
        const char* source; // null: no such resource
        bool runs_a_frame;
        const char* report_start; // the error text the report begins with
    };
    // The first three fail inside init(); the last boots properly and fails only when a frame
    // calls the update it lacks.
    const Case cases[] = {
        {"init_error", "function init() error('no level to load') end\nfunction update() end",
         false, "init_error.lua:1: no level to load\nstack traceback:\n"},
        {"main_chunk_error", "local x = nil\nx.field = 1", false,
         "main_chunk_error.lua:2: attempt to index local 'x' (a nil value)\nstack traceback:\n"},
        {"absent", nullptr, false, "Resource not found: absent.lua"},
        {"no_update", "function init() end\nfunction render() end", true,
         "attempt to call a nil value\nstack traceback:\n"},
    };
    CrashReportFolder reports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boot_script);
        settings(std::string("boot_script = \"") + c.boot_script + "\"\n");
        if (c.source)
            resources.add_lua_bytecode(c.boot_script, c.source);
        std::string path = reports.report(c.boot_script);
        ScriptGame& booted = make_game();
        EXPECT_EXIT(
            {
                crash_report_create(path.c_str(), "System information\n");
                booted.init();
                if (c.runs_a_frame)
                    booted.update(1.0f / 60);
                std::exit(0); // not reached: every case is fatal
            },
            // The error text stands between the caption and the fatal line.
            testing::ExitedWithCode(1),
            "Fatal Error!\n.+\nThe application must exit immediately\\.");
        std::string report = read_whole_file(path);
        EXPECT_EQ(report.rfind(c.report_start, 0), 0u) << report;
        EXPECT_NE(report.find("System information\n"), std::string::npos) << report;
        // The next round's settings() frees the blob this game reads.
        game.reset();
    }
}

// One text lacks the key and the other gives it a number. Both games can be constructed; the
// refusal comes from init().
TEST_F(ScriptGameTest, SettingsWithoutABootScriptAreRefused) {
    for (const char* text : {"boot_package = \"boot\"\n", "boot_script = 7\n"}) {
        SCOPED_TRACE(text);
        settings(text);
        ScriptGame& booted = make_game();
        EXPECT_EXIT(booted.init(), testing::ExitedWithCode(1),
                    "Settings file 'settings.ini': \"boot_script\" must name the script");
    }
}

} // namespace
} // namespace korvalin::test
