/*
 * Saves and loads Lua values through the SaveSystem table, backed by a real SaveSystem on a
 * temporary folder. A script call starts an operation and returns a token; finish then alternates
 * the system's update with a poll of the token until it is done. After that the test reads the
 * error or data from SaveSystem.progress and may close the token. Failed operations report through
 * the token, while wrong argument types raise a Lua error at once.
 */
#include "foundation/threads/thread_registry.h"
#include "script/save_system.h"
#include "script/save_system_script.h"
#include "script/utility/utility_tables.h"
#include "tests/script/math_tables_fixture.h"
#include "tests/support/doubles/faulty_file_system.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/save_data.h"

#include <filesystem>
#include <thread>

namespace korvalin::test {
namespace {

class SaveSystemScriptTest : public MathTablesFixture {
protected:
    // The members are initialised before this body runs, so the SaveSystem exists when its table
    // is registered. With none, as the last test shows, SaveSystem stays nil.
    SaveSystemScriptTest() {
        register_misc_script_api(*environment);
        register_save_system_table(*environment);
    }
    ~SaveSystemScriptTest() override {
        // The Lua state goes first, while the system its tokens refer to still exists. The system
        // then gives back its memory, and only after that can the count of live blocks be expected
        // to be zero.
        environment.reset();
        system.reset();
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    // Runs the frame's completions until the global token's operation is done.
    void finish(const char* token) {
        // The token is the name of a Lua global, pasted into the code, and the answer is left in
        // the global done.
        std::string poll = std::string("done = SaveSystem.progress(") + token + ").done";
        for (;;) {
            // An operation becomes done only in an update, so the loop would never end without
            // this call.
            system->update();
            // Leaves the loop on a script error, such as indexing the nil that progress gives for
            // a closed token.
            ASSERT_EQ(run(poll), "");
            if (shown("done") == "true")
                return;
            std::this_thread::yield();
        }
    }

    TempDirectory directory;
    FaultyFileSystem files{directory.path()};
    ThreadRegistry registry{"main"};
    LockedTestAllocator allocator;
    // Declared last because it is built from the registry, the file system and the allocator
    // above.
    std::unique_ptr<SaveSystem> system = std::make_unique<SaveSystem>(registry, files, allocator);
};

TEST_F(SaveSystemScriptTest, AValueSavedIsLoadedBack) {
    // The value is changed in the same chunk, right after auto_save, so the 1 read back later
    // shows that the save took its copy during the call.
    ASSERT_EQ(run("value = {a = 1, pose = Vector3Box(1, 2, 3)} "
                  "t = SaveSystem.auto_save('slot', value) value.a = 2"),
              "");
    finish("t");
    ASSERT_EQ(run("p = SaveSystem.progress(t)"), "");
    EXPECT_EQ(shown("p.done, p.error, p.progress, p.data"), "true nil 1 nil");
    ASSERT_EQ(run("SaveSystem.close(t) t = SaveSystem.auto_load('slot') "
                  "p = SaveSystem.progress(t)"),
              "");
    // No update has run since auto_load, so the load still counts as not started.
    EXPECT_EQ(shown("p.done, p.progress, p.error, p.data"), "false 0 nil nil");
    finish("t");
    // Each call reads the value afresh; the change after auto_save never reached the file.
    ASSERT_EQ(run("p = SaveSystem.progress(t) q = SaveSystem.progress(t)"), "");
    EXPECT_EQ(shown("p.error, p.data.a, p.data.pose:unbox(), p ~= q, p.data ~= q.data"),
              "nil 1 (1, 2, 3) true true");
    // Closing a token twice is allowed, and afterwards progress gives nil for it.
    ASSERT_EQ(run("SaveSystem.close(t) SaveSystem.close(t)"), "");
    EXPECT_EQ(shown("SaveSystem.progress(t)"), "nil");
    EXPECT_EQ(shown("SaveSystem.exists()"), "true");
}

TEST_F(SaveSystemScriptTest, LoadsOfMissingOrForeignRecordsGiveTheirError) {
    // All three files are wrapped by save_blob, so each load gets past the file itself and fails
    // on the record inside.
    write_whole_file(directory / "future.sav",
                     data_writer::save_blob(data_writer::serialized_value_record("{a = 1}", 2)));
    write_whole_file(directory / "reserved.sav",
                     data_writer::save_blob(data_writer::serialized_value_record("1", 1, 7)));
    write_whole_file(directory / "stub.sav", data_writer::save_blob("tiny"));
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"missing", "true 1 KORVALIN_SAVEDATA_ERROR_MISSING nil"},
        {"future", "true 1 KORVALIN_UNSUPPORTED_VERSION nil"},
        {"reserved", "true 1 KORVALIN_UNSUPPORTED_VERSION nil"},
        {"stub", "true 1 KORVALIN_SAVEDATA_BROKEN nil"},
    };
    // A failed load also ends as done with progress 1, so a script has to look at error to tell it
    // from a success.
    for (const auto& c : cases) {
        ASSERT_EQ(run(std::string("t = SaveSystem.auto_load('") + c.name + "')"), "");
        finish("t");
        ASSERT_EQ(run("p = SaveSystem.progress(t)"), "");
        EXPECT_EQ(shown("p.done, p.progress, p.error, p.data"), c.shown) << c.name;
    }
}

TEST_F(SaveSystemScriptTest, EmptyLongAndNulBearingNamesAreInvalid) {
    // Exactly at the limit, so adding one character makes the shortest name that is too long.
    const std::string longest(max_save_name_length, 'a');
    const std::string names[] = {"'a\\0b'", "''", "'" + longest + "b'"};
    for (const std::string& name : names) {
        for (const char* call : {"auto_save(", "auto_load("}) {
            std::string args = std::string(call) == "auto_save(" ? name + ", 1)" : name + ")";
            // A bad name is not a script error: the call succeeds and the token carries the error.
            ASSERT_EQ(run(std::string("t = SaveSystem.") + call + args), "") << name;
            finish("t");
            EXPECT_EQ(shown("SaveSystem.progress(t).error"), "KORVALIN_SAVEDATA_INVALID_FILENAME")
                << call << name;
        }
    }
    // A name cut off at its zero byte would have been written as a.sav.
    EXPECT_FALSE(std::filesystem::exists(directory / "a.sav"));
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
    // The longest name is a name.
    ASSERT_EQ(run("t = SaveSystem.auto_save('" + longest + "', 1)"), "");
    finish("t");
    EXPECT_EQ(shown("SaveSystem.progress(t).error"), "nil");
}

TEST_F(SaveSystemScriptTest, WrongArgumentsRaiseErrorsAndStartNothing) {
    // The number 1 is refused as a name although Lua could turn it into a string. The other
    // userdata show that being a userdata is not enough to pass as a token.
    const RefusalCase cases[] = {
        {"SaveSystem.auto_save('slot', print)", "SaveSystem.auto_save: argument 2"},
        {"SaveSystem.auto_save('slot')", "SaveSystem.auto_save: argument 2"},
        {"SaveSystem.auto_save(1, {})", "SaveSystem.auto_save: argument 1"},
        {"SaveSystem.auto_load({})", "SaveSystem.auto_load: argument 1"},
        {"SaveSystem.progress(1)", "SaveSystem.progress: argument 1 must be a SaveToken"},
        {"SaveSystem.progress(RefTracker())", "SaveSystem.progress: argument 1"},
        {"SaveSystem.close(Vector3Box())", "SaveSystem.close: argument 1"},
        {"SaveSystem.close(Localizer('x'))", "SaveSystem.close: argument 1"},
    };
    expect_refused(cases);
    system->update();
    // Relies on the first operation getting the id 1.
    EXPECT_EQ(system->find_operation(1), nullptr);
}

// Uses no fixture, because the fixture would create a SaveSystem.
TEST(SaveSystemScriptWithoutDirectory, HasNoTable) {
    TestAllocator allocator;
    LuaEnvironment environment(allocator, nullptr, LuaEnvironmentSettings{});
    register_save_system_table(environment);
    EXPECT_EQ(run_lua(environment, "assert(SaveSystem == nil)"), "");
}

} // namespace
} // namespace korvalin::test
