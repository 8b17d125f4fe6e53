#include "application/application_options.h"
#include "application/script_game.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_registry.h"
#include "resource/crash_report.h"
#include "steam/steam_services.h"
#include "tests/support/doubles/seam_call_recorder.h"
#include "tests/support/memory_resources.h"
#include "tests/support/crash_report_folder.h"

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
    ~ScriptGameTest() override {
        game.reset();
        default_allocator().deallocate(blob.data);
    }

    void settings(const std::string& text) {
        default_allocator().deallocate(blob.data);
        ConfigValue tree(default_allocator());
        SjsonReport report;
        ASSERT_EQ(sjson_parse({text.data(), u32(text.size())}, tree, report), nullptr)
            << report.text;
        blob = write_binary_config(default_allocator(), tree, false);
    }

    ScriptGame& make_game() {
        ScriptGameServices services;
        services.resources = &resources.manager();
        services.settings = BinaryConfigValue::root(blob.data);
        services.thread_registry = &registry;
        services.options = &options;
        game = std::make_unique<ScriptGame>(nullptr, services);
        return *game;
    }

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

// The script's printed lines, in the order they come.
void record_log_line(void* recorder, const char* system, const char* message) {
    static_cast<SeamCallRecorder*>(recorder)->record(std::string(system) + ": " + message);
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
    SeamCallRecorder recorder;
    void* previous_user = nullptr;
    LogSink previous = set_log_sink(record_log_line, &recorder, &previous_user);

    ScriptGame& booted = make_game();
    booted.setup();
    EXPECT_NE(steam_services().voip, nullptr) << "the Steam services start with the game's setup";
    booted.init();
    booted.update(0.25f);
    booted.render();
    booted.update(0.5f);
    booted.render();
    EXPECT_FALSE(booted.exit_requested());
    booted.request_exit();
    EXPECT_TRUE(booted.exit_requested());
    game.reset();
    set_log_sink(previous, previous_user);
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
    EXPECT_EQ(recorder.calls(), expected);
}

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

TEST_F(ScriptGameTest, AGameThatNeverBootedCallsNoScriptOnDestruction) {
    settings("boot_script = \"boot\"\n");
    SeamCallRecorder recorder;
    void* previous_user = nullptr;
    LogSink previous = set_log_sink(record_log_line, &recorder, &previous_user);
    make_game();
    game.reset();
    set_log_sink(previous, previous_user);
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{});
    EXPECT_EQ(steam_services().voip, nullptr);
}

TEST_F(ScriptGameTest, ScriptErrorsEndTheProcessWithACrashReport) {
    struct Case {
        const char* boot_script;
        const char* source; // null: no such resource
        bool runs_a_frame;
        const char* report_start; // the error text the report begins with
    };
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
        game.reset();
    }
}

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
