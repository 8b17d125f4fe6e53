/*
 * Runs the loading, changing and saving of per-user settings against real files in a temporary
 * directory. A game configuration is parsed from SJSON text into a binary blob whose root names
 * the settings file through %APPDATA%; the load and save calls take that root and a settings tree.
 * The checks then look at the returned flag, the tree, the file on disk and the log. The two flags
 * have opposite senses: true from a load means an error, true from a save means success.
 */
#include "application/user_settings.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace korvalin {
namespace {

using test::TempDirectory;

// The text is copied because a later setenv may invalidate the pointer getenv gave. An unset
// variable gives nullopt, which keeps it apart from one set to an empty string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// The per-user data folder is a fresh directory; the settings blob is made from SJSON text.
class UserSettingsTest : public testing::Test {
protected:
    // Members are initialised before this body runs, so saved_data_home already holds the outer
    // value and the directory exists.
    UserSettingsTest() { setenv("XDG_DATA_HOME", app_data.path().c_str(), 1); }
    // HOME is restored too, since a test may unset it.
    ~UserSettingsTest() override {
        restore("XDG_DATA_HOME", saved_data_home);
        restore("HOME", saved_home);
        default_allocator().deallocate(blob.data);
    }

    // Each call frees the previous blob, so a root returned earlier must not be used after the
    // next call. A parse error is reported with its text but does not stop the test, because a
    // fatal assertion cannot be used in a function that returns a value.
    BinaryConfigValue settings(const char* text) {
        ConfigValue tree(default_allocator());
        SjsonReport report;
        EXPECT_EQ(sjson_parse({text, u32(std::strlen(text))}, tree, report), nullptr) << text;
        default_allocator().deallocate(blob.data);
        blob = write_binary_config(default_allocator(), tree, false);
        return BinaryConfigValue::root(blob.data);
    }
    BinaryConfigValue standard() {
        return settings("win32 = { user_settings = \"%APPDATA%/Korvalin Game/user.ini\" }");
    }
    std::string file() const { return app_data / "Korvalin Game/user.ini"; }

    std::optional<std::string> saved_data_home = environment("XDG_DATA_HOME");
    std::optional<std::string> saved_home = environment("HOME");
    TempDirectory app_data;
    BinaryConfigBlob blob;
    ConfigValue user{default_allocator()};
};

// After C++ and SJSON unescaping one backslash is left: with the folder /tmp/x the result is
// /tmp/x\a//tmp/x.
TEST_F(UserSettingsTest, PathReplacesEveryAppDataAndKeepsSeparators) {
    String path(default_allocator());
    ASSERT_TRUE(user_settings_path(
        settings("win32 = { user_settings = \"%APPDATA%\\\\a/%APPDATA%\" }"), path));
    EXPECT_EQ(std::string(path.c_str()), app_data.path() + "\\a/" + app_data.path());
    // The key stands at the root and not under win32, so no path is found.
    EXPECT_FALSE(user_settings_path(settings("user_settings = \"u\""), path));
}

TEST_F(UserSettingsTest, ChangeSaveAndReload) {
    BinaryConfigValue game = standard();
    EXPECT_FALSE(load_user_settings(game, user)); // no file yet: empty, no error
    EXPECT_TRUE(user.is_nil());

    user_setting(user, "vsync").set_bool(true);
    user_setting(user, "screen_resolution").push_back().set_int(1280);
    user_setting(user, "screen_resolution").push_back().set_int(720);
    user_setting(user, "fullscreen"); // read only: added as nil, never written
    // Nothing has made the Korvalin Game folder yet, so the save has to create it.
    ASSERT_TRUE(save_user_settings(game, user));
    std::string written = test::read_whole_file(file());
    EXPECT_EQ(written.find("fullscreen"), std::string::npos) << written;
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));

    ConfigValue reloaded(default_allocator());
    EXPECT_FALSE(load_user_settings(game, reloaded));
    EXPECT_TRUE(user_setting(reloaded, "vsync").as_bool());
    EXPECT_EQ(user_setting(reloaded, "screen_resolution").size(), 2u);
    EXPECT_EQ(user_setting(reloaded, "screen_resolution").element(1).as_int(), 720);

    // A save replaces the file, and an empty tree writes a file without members.
    user.reset();
    user_setting(user, "aspect_ratio");
    ASSERT_TRUE(save_user_settings(game, user));
    // The tree still holds vsync from the earlier load; finding it nil afterwards shows that a
    // load replaces the old content.
    EXPECT_FALSE(load_user_settings(game, reloaded));
    EXPECT_TRUE(user_setting(reloaded, "vsync").is_nil());
}

TEST_F(UserSettingsTest, MalformedFileIsAnErrorAndTheNextSaveReplacesIt) {
    BinaryConfigValue game = standard();
    std::filesystem::create_directories(app_data / "Korvalin Game");
    test::write_whole_file(file(), "vsync = = true");
    // A value from before the failed load, to show that the tree is emptied.
    user_setting(user, "stale").set_int(1);
    test::LogCapture log;
    EXPECT_TRUE(load_user_settings(game, user));
    EXPECT_TRUE(user.is_nil());
    EXPECT_TRUE(log.contains("UserSettings: Parse error"));

    user_setting(user, "vsync").set_bool(false);
    ASSERT_TRUE(save_user_settings(game, user));
    EXPECT_FALSE(load_user_settings(game, user));
    EXPECT_FALSE(user_setting(user, "vsync").as_bool());
    // Tells a stored false from a setting that is absent.
    EXPECT_FALSE(user_setting(user, "vsync").is_nil());
}

TEST_F(UserSettingsTest, AFileThatCannotBeReadIsALoadError) {
    BinaryConfigValue game = standard();
    // A directory at the file's path exists but cannot be read as text, unlike a missing file,
    // which is no error.
    std::filesystem::create_directories(file()); // there, but no file to read
    user_setting(user, "stale").set_int(1);
    test::LogCapture log;
    EXPECT_TRUE(load_user_settings(game, user));
    EXPECT_TRUE(user.is_nil());
    EXPECT_TRUE(log.contains("Cannot read user settings file"));
}

TEST_F(UserSettingsTest, FailedSaveKeepsTheOldFile) {
    BinaryConfigValue game = standard();
    user_setting(user, "vsync").set_bool(true);
    ASSERT_TRUE(save_user_settings(game, user));
    std::string before = test::read_whole_file(file());

    // The temporary file's place is taken, so the new text cannot be written.
    std::filesystem::create_directories(file() + ".tmp");
    user_setting(user, "vsync").set_bool(false);
    test::LogCapture log;
    EXPECT_FALSE(save_user_settings(game, user));
    EXPECT_EQ(test::read_whole_file(file()), before);
    EXPECT_TRUE(log.contains("is kept as it was"));
}

TEST_F(UserSettingsTest, NothingToLoadOrSaveWithoutNameOrFolder) {
    test::LogCapture log;
    BinaryConfigValue unnamed = settings("win32 = { other = 1 }");
    EXPECT_FALSE(load_user_settings(unnamed, user));
    EXPECT_FALSE(save_user_settings(unnamed, user));
    EXPECT_TRUE(log.contains("no user_settings file has been specified"));

    // Both go, so that no data folder can be derived from either; the fixture's destructor puts
    // them back.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    BinaryConfigValue game = standard();
    EXPECT_FALSE(load_user_settings(game, user));
    EXPECT_FALSE(save_user_settings(game, user));
    EXPECT_TRUE(log.contains("Application: Cannot save_user_settings() because the %APPDATA% "
                             "directory was not found."));
}

} // namespace
} // namespace korvalin
