/*
 * Exercises the loading of settings from text files into one binary blob: how included and editor
 * files are merged, which folder the command line selects, and which mistakes are logged and which
 * end the program. Tests write small files into a temporary directory, load them, and read the
 * values back through BinaryConfigValue. The blob belongs to the test, so it has to be freed once
 * and its values read before that. Failures that exit are run as death tests, which check the exit
 * code and the message.
 */
#include "application/application_options.h"
#include "application/settings.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/data_writer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TempDirectory;

class SettingsTest : public testing::Test {
protected:
    // Frees the blob of the last load. A test that loads more than once has to free the earlier
    // blob itself, because assigning to `loaded` drops the pointer to it.
    ~SettingsTest() override { default_allocator().deallocate(loaded.blob.data); }

    void write(const std::string& name, const std::string& text) {
        std::filesystem::path path = directory / name;
        // Lets tests name files in sub-folders, such as gfx/high.ini, without making the folder
        // first.
        std::filesystem::create_directories(path.parent_path());
        test::write_whole_file(path, text);
    }

    BinaryConfigValue load(const char* editor_ini = "") {
        loaded = load_settings(directory.path().c_str(), "settings.ini", editor_ini,
                               default_allocator());
        // The value is read out of the blob held in `loaded`, so it must not be used after that
        // blob is freed.
        return BinaryConfigValue::root(loaded.blob.data);
    }

    TempDirectory directory;
    LoadedSettings loaded;
};

// An include beats the file naming it, wherever the INCLUDE line stands: x starts as 1 and
// base.ini makes it 2, while `keep`, set nowhere else, survives.
TEST_F(SettingsTest, IncludedFilesOverrideTheFileThatIncludesThem) {
    write("settings.ini", "x = 1\nkeep = true\nINCLUDE = [\"base\" \"more\"]\n");
    write("base.ini", "x = 2\ny = 3\nz = 1\n");
    write("more.ini", "z = 2\n");
    BinaryConfigValue settings = load();
    EXPECT_EQ(settings.get("x").to_int(0), 2);
    EXPECT_EQ(settings.get("y").to_int(0), 3);
    EXPECT_EQ(settings.get("z").to_int(0), 2); // the later include wins
    EXPECT_TRUE(settings.get("keep").to_bool(false));
    // INCLUDE is an instruction to the loader and does not appear among the loaded settings.
    EXPECT_EQ(settings.get("INCLUDE").kind(), BinaryConfigKind::nil);
}

TEST_F(SettingsTest, NestedIncludesMergeIntoTheirObject) {
    write("settings.ini", "win32 = { user_settings = \"u\" renderer = { INCLUDE = \"gfx/high\" "
                          "width = 800 } }\n");
    // Included into the platform block, with an include of its own from a sub-folder.
    write("gfx/high.ini", "vsync = false\nINCLUDE = \"gfx/base\"\n");
    // The deepest file wins. For width, settings.ini says 800, high.ini says nothing and this file
    // says 1920. For vsync, high.ini says false and this file turns it to true.
    write("gfx/base.ini", "width = 1920\nvsync = true\n");
    BinaryConfigValue settings = load();
    BinaryConfigValue renderer = settings.get("win32").get("renderer");
    EXPECT_TRUE(renderer.get("vsync").to_bool(false));
    EXPECT_EQ(renderer.get("width").to_int(0), 1920);
    EXPECT_EQ(renderer.get("INCLUDE").kind(), BinaryConfigKind::nil);
    // The included keys land in the object that holds the INCLUDE, so the root gains no vsync.
    EXPECT_EQ(settings.get("vsync").kind(), BinaryConfigKind::nil);
    EXPECT_STREQ(settings.get("win32").get("user_settings").to_string(""), "u");
}

TEST_F(SettingsTest, EditorSettingsOverrideAllButTheBootPackage) {
    write("settings.ini", "boot_package = \"boot\"\nrenderer = { vsync = true width = 1 }\n");
    write("editor.ini", "boot_package = \"editor_boot\"\nrenderer = { width = 2 }\n");
    BinaryConfigValue settings = load("editor.ini");
    EXPECT_STREQ(settings.get("boot_package").to_string(""), "editor_boot");
    // The id still comes from settings.ini, although the merged text value above is the editor's.
    // The two therefore disagree on purpose in this test.
    EXPECT_EQ(loaded.boot_package_id, IdHash64("boot"));
    // Objects are merged key by key: the editor's renderer block replaces width and leaves vsync
    // from settings.ini in place.
    EXPECT_EQ(settings.get("renderer").get("width").to_int(0), 2);
    EXPECT_TRUE(settings.get("renderer").get("vsync").to_bool(false));
}

TEST_F(SettingsTest, BootPackageIsAddedAsNilAndOtherRootsBecomeObjects) {
    // Three ways to have no usable boot package: the key is absent, the root is an array and not
    // an object, or the value is a number and not text.
    for (const char* text : {"a = 1\n", "[1 2 3]\n", "boot_package = 7\n"}) {
        write("settings.ini", text);
        BinaryConfigValue settings = load();
        EXPECT_EQ(loaded.boot_package_id, IdHash64()) << text;
        ASSERT_EQ(settings.kind(), BinaryConfigKind::object) << text;
        // Looking the key up would not do, since get answers nil for an absent key as well.
        // Walking the keys tells a nil entry from no entry.
        bool listed = false;
        for (u32 i = 0; i < settings.size(); ++i)
            listed = listed || std::string(settings.key_at(i)) == "boot_package";
        EXPECT_TRUE(listed) << text;
        default_allocator().deallocate(loaded.blob.data);
        // Clears the freed pointer, so that the destructor does not free the last blob a second
        // time.
        loaded = {};
    }
}

TEST_F(SettingsTest, BadIncludesAreLoggedAndSkipped) {
    // Of the four entries only "loop" adds anything. "missing" has no file, 5 is not text, and
    // "settings" is the file being read.
    write("settings.ini", "a = 1\nINCLUDE = [\"missing\" 5 \"loop\" \"settings\"]\n");
    // Both includes here point back at files still open, itself and its includer, yet b must still
    // come through.
    write("loop.ini", "b = 2\nINCLUDE = [\"loop\" \"settings\"]\n");
    test::LogCapture log;
    BinaryConfigValue settings = load();
    EXPECT_EQ(settings.get("a").to_int(0), 1);
    EXPECT_EQ(settings.get("b").to_int(0), 2);
    EXPECT_TRUE(log.contains("missing.ini")) << "missing include";
    EXPECT_TRUE(log.contains("not a file name")) << "non-text include";
    EXPECT_TRUE(log.contains("'loop.ini' is being read already"));
    EXPECT_TRUE(log.contains("'settings.ini' is being read already"));
    // A missing editor file leaves the settings as they are.
    default_allocator().deallocate(loaded.blob.data);
    // The first blob has just been freed, so `settings` is dead from here on and the value is
    // taken from a new load.
    EXPECT_EQ(load("absent_editor.ini").get("a").to_int(0), 1);
    EXPECT_TRUE(log.contains("absent_editor.ini"));
}

TEST_F(SettingsTest, EverySpellingOfAFileBeingReadIsTheSameCycle) {
    // The cycle check has to compare what a path refers to, not its spelling. The literal with
    // four backslashes puts two of them into the settings text.
    const char* aliases[] = {"./settings",      "././settings",      ".//settings", ".\\\\settings",
                             "sub/../settings", "sub/./../settings", "settings"};
    std::string list;
    for (const char* alias : aliases)
        list += std::string(" \"") + alias + "\"";
    // "other" comes last, so the refused aliases before it must not stop the rest of the list from
    // being read.
    write("settings.ini", "a = 1\nINCLUDE = [" + list + " \"other\"]\n");
    write("other.ini", "b = 2\nINCLUDE = [\"./other\" \"sub/../other\"" + list + "]\n");
    test::LogCapture log;
    BinaryConfigValue settings = load();
    EXPECT_EQ(settings.get("a").to_int(0), 1);
    EXPECT_EQ(settings.get("b").to_int(0), 2);
    // Each alias is turned away once in settings.ini and once in other.ini; nothing is re-read.
    u32 skipped = 0;
    for (const std::string& line : log.lines())
        skipped += line.find("is being read already") != std::string::npos;
    // With seven aliases, settings.ini gives 7 refusals and other.ini gives 7 more, plus 2 for its
    // own two spellings of itself: 16 in all. An alias that slipped through would change the
    // count.
    EXPECT_EQ(skipped, 2 * std::size(aliases) + 2);
}

// Meeting a file twice is not a cycle. By the time right.ini asks for shared.ini, the read made
// for left.ini has ended, so the file may be read again.
TEST_F(SettingsTest, ADiamondReadsItsSharedFileOncePerPath) {
    write("settings.ini", "INCLUDE = [\"left\" \"right\"]\n");
    write("left.ini", "INCLUDE = \"shared\"\nleft = 1\n");
    write("right.ini", "INCLUDE = \"./shared\"\nright = 1\n");
    write("shared.ini", "shared = 1\n");
    BinaryConfigValue settings = load();
    for (const char* key : {"left", "right", "shared"})
        EXPECT_EQ(settings.get(key).to_int(0), 1) << key;
}

TEST_F(SettingsTest, OptionsChooseTheSettingsDirectoryAndFiles) {
    TempDirectory bundles;
    test::write_whole_file(bundles / "game.ini", "from = \"bundles\"\n");
    // The same file name in both folders with a different `from` shows which folder was used. The
    // command line names files without the .ini ending.
    test::write_whole_file(directory / "game.ini", "from = \"data\"\n");
    test::write_whole_file(directory / "ed.ini", "extra = 1\n");
    Array<String> arguments(default_allocator());
    for (const std::string& word :
         {std::string("korvalin"), std::string("-data-dir"), directory.path(), std::string("-ini"),
          std::string("game"), std::string("-editor-ini"), std::string("ed")})
        push_back_string(arguments, word.c_str());
    // A data folder is read only when it is compiled data.
    data_writer::write_unpacked(directory.path(), data_writer::unpacked_project({}));
    {
        ApplicationOptions options(arguments);
        loaded = load_settings(options, default_allocator());
        BinaryConfigValue settings = BinaryConfigValue::root(loaded.blob.data);
        EXPECT_STREQ(settings.get("from").to_string(""), "data");
        EXPECT_EQ(settings.get("extra").to_int(0), 1);
        // Freed by hand because the second load below overwrites `loaded`; that later blob is left
        // to the fixture.
        default_allocator().deallocate(loaded.blob.data);
    }
    push_back_string(arguments, "-bundle-dir");
    push_back_string(arguments, bundles.path().c_str());
    ApplicationOptions options(arguments);
    loaded = load_settings(options, default_allocator());
    // With both folders given, the settings come from the bundle folder.
    EXPECT_STREQ(BinaryConfigValue::root(loaded.blob.data).get("from").to_string(""), "bundles");
}

using SettingsDeathTest = SettingsTest;

// The working directory for one scope.
class ScopedWorkingDirectory {
public:
    // The old path is taken in the initialiser list, before the body changes directory.
    explicit ScopedWorkingDirectory(const std::string& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests do not start in the
    // wrong folder. As a local object it goes before the fixture's members, so the process has
    // left the temporary folder by then.
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }
    // A copy would restore the directory a second time, at a moment of its own.
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// An empty data folder is the current directory, for the check as for the reads: the program run
// by its bare name, an empty -data-dir and one that names a placeholder never set.
TEST_F(SettingsDeathTest, AnEmptyDataFolderIsTheCurrentDirectory) {
    write("settings.ini", "from = \"here\"\n");
    data_writer::write_unpacked(directory.path(), data_writer::unpacked_project({}));
    ScopedWorkingDirectory here(directory.path());
    const std::vector<std::vector<std::string>> command_lines = {
        {"korvalin"}, {"bin/korvalin", "-data-dir", ""}, {"bin/korvalin", "-data-dir", "@3"}};
    for (const std::vector<std::string>& words : command_lines) {
        SCOPED_TRACE(words.back());
        Array<String> arguments(default_allocator());
        for (const std::string& word : words)
            push_back_string(arguments, word.c_str());
        ApplicationOptions options(arguments);
        // Each command line has to reduce to an empty data_dir first; otherwise the load below
        // would be testing some other folder.
        ASSERT_STREQ(options.data_dir.c_str(), "");
        loaded = load_settings(options, default_allocator());
        EXPECT_STREQ(BinaryConfigValue::root(loaded.blob.data).get("from").to_string(""), "here");
        default_allocator().deallocate(loaded.blob.data);
        loaded = {};
    }

    // A current directory that is not compiled data is said as such, by the name it goes by.
    std::filesystem::remove(directory / "exploded_database.db");
    Array<String> arguments(default_allocator());
    push_back_string(arguments, "korvalin");
    ApplicationOptions options(arguments);
    // A death test runs its statement in a child process, so the exit does not end the test
    // program and `loaded` here stays as it was.
    EXPECT_EXIT(load_settings(options, default_allocator()), testing::ExitedWithCode(1),
                "The data folder '\\.' \\(-data-dir\\) is not compiled data");
}

TEST_F(SettingsDeathTest, MissingOrMalformedFilesEndStartUp) {
    // The path as the file layer opened it: no engine separator '\' on Linux.
    EXPECT_EXIT(load(), testing::ExitedWithCode(1),
                "Fatal Error!\nCannot open settings file '[^\\\\]*/settings\\.ini'");

    write("settings.ini", "a = 1\nb = [1 2\n");
    EXPECT_EXIT(load(), testing::ExitedWithCode(1),
                "Syntax error in settings file '.*settings\\.ini' at line 3, column 1");

    write("settings.ini", "INCLUDE = \"sub/broken\"\n");
    write("sub/broken.ini", "ok = 1\n\n  x = = 2\n");
    EXPECT_EXIT(load(), testing::ExitedWithCode(1),
                "settings file '.*sub.broken\\.ini' at line 3, column [0-9]+:\nParse error");

    write("settings.ini", "a = 1\n");
    // An editor file that is present but malformed ends start-up, whereas a missing one is only
    // logged.
    write("editor.ini", "{");
    EXPECT_EXIT(load("editor.ini"), testing::ExitedWithCode(1), "editor\\.ini");

    // Each level includes the next twice: 2^10 reads, stopped at the cap.
    write("settings.ini", "INCLUDE = [\"level0\" \"level0\"]\n");
    // There is no cycle here, as each level has been closed before its second include, so the
    // cycle check lets them through. level0 is asked for 2 times, level1 4 times, level2 8 times,
    // and the limit on reads is what stops the growth.
    for (int i = 0; i < 10; ++i)
        write("level" + std::to_string(i) + ".ini", "INCLUDE = [\"level" + std::to_string(i + 1) +
                                                        "\" \"level" + std::to_string(i + 1) +
                                                        "\"]\n");
    EXPECT_EXIT(load(), testing::ExitedWithCode(1),
                "Cannot read settings file '.*level[0-9]+\\.ini': the settings have read 256 "
                "files");
}

// A -data-dir that does not exist, or that is not compiled data (a game's source folder, say),
// is named as such, with the data writer's command, before any settings file is looked for.
TEST_F(SettingsDeathTest, ADataFolderThatIsMissingOrNotCompiledEndsStartUpSayingWhy) {
    // This file has two uses: it is the plain file passed as a folder in the second case, and it
    // shows in the third that holding settings does not make a folder compiled data.
    write("settings.ini", "boot_script = \"boot\"\n");
    const struct {
        std::string folder;
        // A regular expression, hence the escaped dots and brackets.
        const char* message;
    } cases[] = {
        {directory / "absent", "The data folder '[^']*/absent' \\(-data-dir\\) does not exist\\."},
        {directory / "settings.ini", "The data folder '[^']*settings\\.ini' \\(-data-dir\\) is a file"},
        {directory.path(), "The data folder '[^']*' \\(-data-dir\\) is not compiled data: it has "
                           "no exploded_database\\.db\\. The data writer compiles a game's "
                           "packages into one: korvalin-data-writer unpacked PACKAGE\\.\\.\\. "
                           "FOLDER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Array<String> arguments(default_allocator());
        for (const std::string& word : {std::string("korvalin"), std::string("-data-dir"), c.folder})
            push_back_string(arguments, word.c_str());
        ApplicationOptions options(arguments);
        EXPECT_EXIT(load_settings(options, default_allocator()), testing::ExitedWithCode(1),
                    c.message);
    }
}

} // namespace
} // namespace korvalin
