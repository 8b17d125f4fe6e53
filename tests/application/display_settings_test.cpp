// The display side of start-up on a fake desktop: where the main window opens and how large, the
// renderer's device settings, fullscreen, the user settings applied and saved while running, and
// the main window's close ending the frame loop.
#include "application/application.h"
#include "application/win32/window.h"
#include "foundation/config/config_value.h"
#include "platform/window/desktop.h"
#include "renderer/render_interface.h"
#include "tests/application/application_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace korvalin::test {
namespace {

using Options = std::vector<std::string>;

// Two adapters. The primary output is 1920 x 1080 on the desktop; its modes reach 1920 wide and,
// in another mode, 1200 high. The second adapter has a small output and a large one.
window::Desktop fake_desktop() {
    window::Desktop desktop;
    // Rectangles are left, top, right, bottom on the shared desktop. The longest width (1920) and
    // height (1200) come from different modes, so a limit taken from one mode alone would give
    // another size than the tests expect.
    desktop.adapters.push_back(
        {"first", {{"primary", {0, 0, 1920, 1080}, {{1280, 720}, {1920, 1080}, {1600, 1200}}}}});
    // Settings pick these by index: adapter_index = 1 with fullscreen_output = 0 is "small", with
    // 1 it is "large". The outputs lie side by side to the right of the primary, so a window's
    // position tells which one it covers.
    desktop.adapters.push_back({"second",
                                {{"small", {1920, 0, 3200, 1024}, {{1280, 1024}}},
                                 {"large", {3200, 0, 5760, 1440}, {{1024, 768}, {2560, 1440}}}}});
    return desktop;
}

// The client area in desktop coordinates. client_rect gives the size and client_to_screen moves
// the client's own origin, so frame and title bar do not count in the comparisons.
window::Rect screen_client(const Window& target) {
    window::Rect client = window::client_rect(target.handle());
    window::Point origin = window::client_to_screen(target.handle(), {0, 0});
    return {origin.x, origin.y, origin.x + client.width(), origin.y + client.height()};
}

// The application with rendering on the fake desktop. The project's settings get a "win32" block
// of the given members that names the user settings file, which holds the given text (no file
// when it is null); the per-user data folder is a fresh directory.
class DisplaySettingsTest : public testing::Test {
protected:
    DisplaySettingsTest() {
        const char* home = std::getenv("XDG_DATA_HOME");
        if (home)
            saved_data_home_ = home;
        // The variable is changed for the whole process, so the old value is copied first and the
        // destructor puts it back.
        setenv("XDG_DATA_HOME", app_data.path().c_str(), 1);
        // The desktop is handed over by address and must be in place before start() boots an
        // application that measures it.
        window::set_desktop(&desktop_);
    }
    ~DisplaySettingsTest() override {
        // The application ends first, while the fake desktop and the data folder it was started
        // with are still in force. Only then is the pointer to desktop_ withdrawn, before the
        // member itself is destroyed.
        harness_.reset();
        window::set_desktop(nullptr);
        // A variable that was not set is removed again instead of being left empty, as the two are
        // different to a reader of the environment.
        if (saved_data_home_)
            setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    // May be called several times in a test. Each call ends the application before it, so
    // references and window pointers taken from an earlier call must not be used afterwards.
    Application& start(const std::string& win32, const char* user = nullptr,
                       const Options& options = {}) {
        harness_.reset();
        // Removes a user file that an earlier start wrote or saved, so that one case's settings do
        // not leak into the next. It follows the reset so that the old application is gone by
        // then.
        std::filesystem::remove_all(app_data / "game");
        // Null and "" differ: null leaves the file out, "" writes an empty file that exists.
        if (user) {
            std::filesystem::create_directories(app_data / "game");
            write_whole_file(user_file(), user);
        }
        Project project = bootable_project();
        // The path is written with %APPDATA%, while user_file() looks under app_data. The two meet
        // only because XDG_DATA_HOME was pointed at app_data in the constructor.
        project.settings +=
            "win32 = { user_settings = \"%APPDATA%/game/user.ini\"\n" + win32 + "\n}\n";
        harness_ = std::make_unique<ApplicationHarness>(project, DataForm::unpacked, options);
        return harness_->start();
    }
    std::string user_file() const { return app_data / "game/user.ini"; }
    // Needs a started application that has a main window; with -no-rendering the pointer is null
    // and must be tested through services() instead.
    Window& main_window() { return *harness_->application().services().main_window; }
    RecordingRenderDevice& device() { return *harness_->machine.render_device; }

    TempDirectory app_data;

private:
    window::Desktop desktop_ = fake_desktop();
    // Empty when the variable was not set before the test.
    std::optional<std::string> saved_data_home_;
    std::unique_ptr<ApplicationHarness> harness_;
};

// The size comes from -rect, else the user's screen_resolution, else the settings', else the
// desktop, and a size from the settings is held to the chosen output's largest modes. Without
// -rect the window is centred on the 1920 x 1080 primary, whichever adapter is chosen: 1280 x 720
// gives (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
TEST_F(DisplaySettingsTest, MainWindowTakesItsPlaceFromCommandLineUserSettingsAndSettings) {
    const u32 normal = window::style::overlapped_window, popup = window::style::popup_window;
    struct Case {
        const char* what;
        std::string win32;
        const char* user;
        Options options;
        // Left, top, right and bottom on the screen, while -rect takes position and size: 100 50
        // 1280 720 becomes {100, 50, 1380, 770}.
        window::Rect client;
        u32 style;
        // -window-title beats window_name, and "Application" stands in when neither is given. The
        // row with borderless from the settings keeps "Game" although a title is on the command
        // line.
        const char* title;
        // Defaulted so that just the rows with a hidden window need to name it.
        bool visible = true;
    };
    // Centring goes negative when the window is larger than the primary. A wish for 4000 x 3000 on
    // adapter 0 becomes 1920 x 1200, so the top is (1080 - 1200) / 2 = -60. On the second
    // adapter's large output it becomes 2560 x 1440 at -320, -180, and on its small one 1280 x
    // 1024 at 320, 28. With adapter 5 there is nothing to limit it: (1920 - 4000) / 2 = -1040 and
    // (1080 - 3000) / 2 = -960. A popup takes the desktop's size but the position of -rect, so
    // 100, 50 ends at 2020, 1130; borderless ignores -rect altogether.
    const Case cases[] = {
        {"nothing given: the desktop", "", nullptr, {}, {0, 0, 1920, 1080}, normal, "Application"},
        {"the settings' resolution, centred",
         "window_name = \"Game\" renderer = { screen_resolution = [1280 720] }",
         nullptr,
         {},
         {320, 180, 1600, 900},
         normal,
         "Game"},
        {"the user's resolution overrides",
         "renderer = { screen_resolution = [1280 720] }",
         "screen_resolution = [1600 1000]",
         {},
         {160, 40, 1760, 1040},
         normal,
         "Application"},
        {"a user array of one: the desktop height",
         "renderer = { screen_resolution = [1280 720] }",
         "screen_resolution = [1600]",
         {},
         {160, 0, 1760, 1080},
         normal,
         "Application"},
        {"a user value that is no array: the settings'",
         "renderer = { screen_resolution = [1280 720] }",
         "screen_resolution = \"big\"",
         {},
         {320, 180, 1600, 900},
         normal,
         "Application"},
        {"a settings array of one: the desktop height",
         "renderer = { screen_resolution = [1280] }",
         nullptr,
         {},
         {320, 0, 1600, 1080},
         normal,
         "Application"},
        {"a settings value that is no array: the desktop",
         "renderer = { screen_resolution = \"wide\" }",
         nullptr,
         {},
         {0, 0, 1920, 1080},
         normal,
         "Application"},
        {"-rect wins, and the command line's title",
         "window_name = \"Game\" renderer = { screen_resolution = [800 600] }",
         "screen_resolution = [1024 768]",
         {"-rect", "100", "50", "1280", "720", "-window-title", "Given"},
         {100, 50, 1380, 770},
         normal,
         "Given"},
        {"too large: the output's largest width and height",
         "renderer = { screen_resolution = [4000 3000] }",
         nullptr,
         {},
         {0, -60, 1920, 1140},
         normal,
         "Application"},
        {"the second adapter's large output",
         "renderer = { screen_resolution = [4000 3000] }",
         "adapter_index = 1 fullscreen_output = 1",
         {},
         {-320, -180, 2240, 1260},
         normal,
         "Application"},
        {"the settings' adapter with its first output",
         "renderer = { adapter_index = 1 screen_resolution = [4000 3000] }",
         nullptr,
         {},
         {320, 28, 1600, 1052},
         normal,
         "Application"},
        {"an adapter that does not exist: no limit",
         "renderer = { screen_resolution = [4000 3000] }",
         "adapter_index = 5",
         {},
         {-1040, -960, 2960, 2040},
         normal,
         "Application"},
        {"a user adapter of the wrong kind: the settings'",
         "renderer = { adapter_index = 1 screen_resolution = [4000 3000] }",
         "adapter_index = \"0\"",
         {},
         {320, 28, 1600, 1052},
         normal,
         "Application"},
        {"a popup fills the desktop",
         "renderer = { screen_resolution = [1280 720] }",
         "popup_window = true",
         {},
         {0, 0, 1920, 1080},
         popup,
         "Application"},
        {"a popup keeps the position of -rect",
         "",
         "popup_window = true",
         {"-rect", "100", "50", "640", "480"},
         {100, 50, 2020, 1130},
         popup,
         "Application"},
        {"a user settings file that does not parse: the settings'",
         "renderer = { screen_resolution = [1280 720] }",
         "screen_resolution = [1600 1000",
         {},
         {320, 180, 1600, 900},
         normal,
         "Application"},
        {"popup only from a boolean",
         "renderer = { screen_resolution = [1280 720] }",
         "popup_window = 1",
         {},
         {320, 180, 1600, 900},
         normal,
         "Application"},
        {"borderless from the settings: a user's false keeps it",
         "window_name = \"Game\" renderer = { borderless_fullscreen = true "
         "screen_resolution = [1280 720] }",
         "borderless_fullscreen = false",
         {"-window-title", "Given"},
         {0, 0, 1920, 1080},
         popup,
         "Game"},
        {"borderless from the user",
         "renderer = { screen_resolution = [1280 720] }",
         "borderless_fullscreen = true",
         {"-rect", "100", "50", "640", "480"},
         {0, 0, 1920, 1080},
         popup,
         "Application"},
        {"borderless only from a boolean",
         "renderer = { screen_resolution = [1280 720] }",
         "borderless_fullscreen = \"yes\"",
         {},
         {320, 180, 1600, 900},
         normal,
         "Application"},
        {"a viewport provider's window is hidden",
         "",
         nullptr,
         {"-viewport-provider"},
         {0, 0, 1920, 1080},
         normal,
         "Application",
         false},
        {"so is a thumbnail server's",
         "",
         nullptr,
         {"-thumbnail-server"},
         {0, 0, 1920, 1080},
         normal,
         "Application",
         false},
    };
    // Every row boots an application of its own, because the placement is decided at start-up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Application& app = start(c.win32, c.user, c.options);
        // Asserted before main_window() is used, which dereferences this pointer.
        ASSERT_NE(app.services().main_window, nullptr);
        ASSERT_EQ(app.windows().size(), 1u);
        EXPECT_EQ(app.windows()[0], app.services().main_window);
        window::WindowHandle handle = main_window().handle();
        ASSERT_NE(handle, window::no_window);
        EXPECT_EQ(screen_client(main_window()), c.client);
        EXPECT_EQ(window::window_style(handle), c.style);
        EXPECT_EQ(window::title(handle), c.title);
        EXPECT_EQ(window::is_visible(handle), c.visible);
        // Holds for the borderless rows as well: borderless is a popup over the desktop, not the
        // fullscreen state.
        EXPECT_FALSE(window::is_fullscreen(handle));
        EXPECT_EQ(app.window_render_ids().size(), 1u);
    }
}

TEST_F(DisplaySettingsTest, AWindowTooLargeForTheDisplayShrinksAndIsRememberedForTheUser) {
    // Made before start(), as the message is logged while the window is being opened.
    LogCapture log;
    // Width and height are limited separately: 4000 is cut to 1920, while 1000 stays because a
    // mode of the primary is 1200 high. Hence one message about the width and none about the
    // height.
    Application& app = start("renderer = { screen_resolution = [4000 1000] }", "");
    EXPECT_EQ(screen_client(main_window()).width(), 1920);
    EXPECT_EQ(screen_client(main_window()).height(), 1000);
    EXPECT_TRUE(log.contains(
        "Application: Given resolution width (4000) larger than the maximum for the display "
        "(1920)"));
    EXPECT_FALSE(log.contains("height"));
    // The render configuration's load gives the user settings the renderer's other keys.
    auto with_resolution = [](const char* width, const char* height) {
        // The whole file is compared, so the order of the keys, the tabs and the default values
        // are part of what is checked. A new renderer key with a default would have to be added
        // here.
        return std::string("\nadapter_index = 0\naspect_ratio = -1\nborderless_fullscreen = false\n"
                           "fullscreen = false\nfullscreen_output = 0\nrender_settings = {\n}\n"
                           "screen_resolution = [\n\t") +
               width + "\n\t" + height + "\n]\nvsync = false\n";
    };
    ASSERT_TRUE(app.save_user_settings());
    EXPECT_EQ(read_whole_file(user_file()), with_resolution("1920", "1000"));

    // A window that fits keeps the settings' resolution.
    Application& fitting = start("renderer = { screen_resolution = [1280 720] }", "");
    // The user file was empty, so the 1280 x 720 in it must have been taken over from the
    // project's settings.
    ASSERT_TRUE(fitting.save_user_settings());
    EXPECT_EQ(read_whole_file(user_file()), with_resolution("1280", "720"));
}

TEST_F(DisplaySettingsTest, DeviceSettingsAndAspectRatioComeFromSettingsAndUserSettings) {
    struct Case {
        const char* what;
        std::string win32;
        const char* user;
        Options options;
        // In the order of the rows: adapter, output, sample count, sample quality, debug, vsync,
        // minimum feature level.
        RenderDeviceSettings device;
        f32 aspect_ratio;
    };
    // Each key is settled on its own. In the row with wrong kinds the string "1" is no adapter
    // index, the number 1 is no boolean and 1.5 is no output index, so those fall back to 0 and
    // false. An integer does count as an aspect ratio, so 16 is taken and the user's "wide" does
    // not displace it. The user's d3d_debug = false has no effect in the third row, whereas vsync
    // = false does.
    const Case cases[] = {
        {"defaults", "", nullptr, {}, {0, 0, 1, 0, false, false, 0xA000}, -1.0f},
        {"the settings",
         "renderer = { adapter_index = 1 fullscreen_output = 1 d3d_debug = true vsync = true "
         "aspect_ratio = 1.5 }",
         nullptr,
         {},
         {1, 1, 1, 0, true, true, 0xA000},
         1.5f},
        {"the user's values override, but not the debug layer",
         "renderer = { adapter_index = 1 fullscreen_output = 1 d3d_debug = true vsync = true "
         "aspect_ratio = 1.5 }",
         "adapter_index = 0 fullscreen_output = 0 d3d_debug = false vsync = false "
         "aspect_ratio = 2",
         {},
         {0, 0, 1, 0, true, false, 0xA000},
         2.0f},
        {"values of the wrong kind count as absent",
         "renderer = { adapter_index = \"1\" d3d_debug = 1 vsync = 1 aspect_ratio = 16 }",
         "fullscreen_output = 1.5 vsync = \"yes\" aspect_ratio = \"wide\"",
         {},
         {0, 0, 1, 0, false, false, 0xA000},
         16.0f},
        {"without rendering the same record is handed over",
         "renderer = { adapter_index = 1 vsync = true }",
         "aspect_ratio = 1.25",
         {"-no-rendering"},
         {1, 0, 1, 0, false, true, 0xA000},
         1.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Application& app = start(c.win32, c.user, c.options);
        // A reference into the running application's renderer, good until the next start().
        const RenderDeviceSettings& got = app.services().render_interface->device_settings();
        EXPECT_EQ(got.adapter_index, c.device.adapter_index);
        EXPECT_EQ(got.fullscreen_output, c.device.fullscreen_output);
        // Sample count, sample quality and feature level are compared with constants, since no
        // setting in the table changes them.
        EXPECT_EQ(got.sample_count, 1);
        EXPECT_EQ(got.sample_quality, 0);
        EXPECT_EQ(got.debug, c.device.debug);
        EXPECT_EQ(got.vsync, c.device.vsync);
        EXPECT_EQ(got.minimum_feature_level, 0xA000);
        EXPECT_EQ(app.aspect_ratio(), c.aspect_ratio);
    }
}

TEST_F(DisplaySettingsTest, WithoutRenderingThereIsNoMainWindow) {
    // The settings ask for fullscreen to show that -no-rendering wins and that a missing window
    // does no harm to that path.
    Application& app = start("renderer = { fullscreen = true }", nullptr, {"-no-rendering"});
    EXPECT_EQ(app.services().main_window, nullptr);
    EXPECT_TRUE(app.windows().empty());
    // The renderer is still asked, and answers 0.
    EXPECT_EQ(app.window_render_ids().size(), 1u);
    EXPECT_EQ(app.window_render_ids()[0], 0u);
    // Having no window by choice does not end the loop, unlike a main window that could not be
    // opened.
    EXPECT_TRUE(app.frame());
}

TEST_F(DisplaySettingsTest, FullscreenCoversTheDevicesOutputAndTakesTheFocus) {
    struct Case {
        const char* what;
        const char* user;
        bool fullscreen;
    };
    // The number 0 is not a boolean, so it does not switch off the settings' fullscreen = true.
    const Case cases[] = {
        {"from the settings", nullptr, true},
        {"the user's false overrides", "fullscreen = false", false},
        {"a user value of the wrong kind does not", "fullscreen = 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Application& app = start("renderer = { adapter_index = 1 fullscreen_output = 1 "
                                 "fullscreen = true screen_resolution = [1280 720] }",
                                 c.user);
        window::WindowHandle handle = main_window().handle();
        EXPECT_EQ(window::is_fullscreen(handle), c.fullscreen);
        if (c.fullscreen) {
            // The rectangle of the second adapter's large output, not of the primary and not the
            // 1280 x 720 asked for.
            EXPECT_EQ(screen_client(main_window()), (window::Rect{3200, 0, 5760, 1440}));
            EXPECT_EQ(window::focus_window(), handle);
            EXPECT_TRUE(main_window().mouse_focus());
        } else {
            // A window that is not fullscreen is centred on the primary even though the device
            // uses the second adapter.
            EXPECT_EQ(screen_client(main_window()), (window::Rect{320, 180, 1600, 900}));
        }
        EXPECT_TRUE(app.frame());
    }
}

TEST_F(DisplaySettingsTest, AParentWindowOnTheCommandLineMakesTheMainWindowItsChild) {
    TestAllocator allocator;
    Window host(allocator, false, true, false);
    // The client size of 640 x 480 is what the child must take over; it differs from the -rect
    // size so that the two cannot be confused.
    host.create("host", 10, 10, 640, 480, 0);
    ASSERT_NE(host.handle(), window::no_window);
    // Borderless, popup, -rect and a title are all given at once, and being a child overrides
    // every one of them.
    Application& app = start("renderer = { borderless_fullscreen = true }", "popup_window = true",
                             {"-window", std::to_string(host.handle()), "-rect", "1", "2", "300",
                              "200", "-window-title", "Given"});
    window::WindowHandle handle = main_window().handle();
    ASSERT_NE(handle, window::no_window);
    EXPECT_EQ(window::parent_of(handle), host.handle());
    EXPECT_EQ(window::window_style(handle), window::style::child);
    EXPECT_EQ(window::client_rect(handle), (window::Rect{0, 0, 640, 480}));
    EXPECT_EQ(window::title(handle), "child");
    EXPECT_TRUE(app.frame());
    // Re-applied user settings leave it a child of the size of its parent.
    app.user_settings()->member("screen_resolution").element(0).set_int(320);
    app.user_settings()->member("screen_resolution").element(1).set_int(240);
    app.apply_user_settings();
    EXPECT_EQ(window::window_style(handle), window::style::child);
    EXPECT_EQ(window::client_rect(handle), (window::Rect{0, 0, 640, 480}));
    EXPECT_TRUE(app.frame());

    // A handle that is no window leaves the main window without one, which ends the run.
    LogCapture log;
    // This start also ends the child's application while host still exists, so the child does not
    // outlive its parent's handle.
    Application& orphan = start("", nullptr, {"-window", "99999"});
    EXPECT_TRUE(log.contains("Cannot open the main window"));
    // The Window object is there and just its handle is empty, so code that runs after a failed
    // open has to test the handle, not the pointer.
    EXPECT_EQ(orphan.services().main_window->handle(), window::no_window);
    EXPECT_FALSE(orphan.frame());
}

TEST_F(DisplaySettingsTest, ClosingTheMainWindowEndsTheFrameLoop) {
    // The close box, and a script's close: either only raises the window's closing flag.
    for (bool by_script : {false, true}) {
        SCOPED_TRACE(by_script ? "closed by the script" : "the close box");
        Application& app = start("");
        Window* main = app.services().main_window;
        // Shows that the loop was running before the close, so the false below is due to the close
        // alone.
        EXPECT_TRUE(app.frame());
        if (by_script)
            app.close_window(main);
        else
            ASSERT_TRUE(window::post_message(main->handle(), window::msg::close, 0, 0));
        // The message or flag raised above is acted on within this one frame.
        EXPECT_FALSE(app.frame());
        EXPECT_TRUE(main->is_closing());
        // The main window stays listed and its handle valid after the loop has ended; closing it
        // does not destroy it at this point.
        ASSERT_EQ(app.windows().size(), 1u);
        EXPECT_EQ(app.services().main_window, main);
        EXPECT_TRUE(window::is_window(main->handle()));
    }
}

TEST_F(DisplaySettingsTest, UserSettingsAppliedWhileRunningReachTheWindowAndTheDevice) {
    Application& app =
        start("renderer = { screen_resolution = [1280 720] aspect_ratio = 1.5 }", nullptr);
    Window& main = main_window();
    ConfigValue& user = *app.user_settings();
    // Start-up calls may still be on their way to the render thread. Flushing and then emptying
    // the record leaves just the calls caused by the settings applied below.
    app.services().render_interface->flush();
    RecordingRenderDevice& device = this->device();
    device.take();

    user.member("vsync").set_bool(true);
    // 1.25 has an exact binary form, so the comparison below can be for equality.
    config_value_set_number(user.member("aspect_ratio"), 1.25f);
    user.member("screen_resolution").element(0).set_int(1024);
    user.member("screen_resolution").element(1).set_int(768);
    // Changing the values does nothing to the window by itself; they take effect here.
    app.apply_user_settings();
    EXPECT_TRUE(app.services().render_interface->device_settings().vsync);
    EXPECT_EQ(app.aspect_ratio(), 1.25f);
    // 1024 x 768 is centred anew: (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156.
    EXPECT_EQ(screen_client(main), (window::Rect{448, 156, 1472, 924}));
    EXPECT_EQ(window::window_style(main.handle()), window::style::overlapped_window);
    // The window's new size reaches its swap chain through the resize listener, on the render
    // thread, so at no fixed place among the main thread's calls.
    app.services().render_interface->flush();
    // The full list is kept beside the filtered one, because the check for new_resource_context at
    // the end needs the calls that the filter takes out.
    std::vector<std::string> all = device.take();
    std::vector<std::string> calls = without_context_traffic(all);
    auto resize = std::find(calls.begin(), calls.end(), "resize_swap_chain 1024 768");
    ASSERT_NE(resize, calls.end());
    // Taken out so that the remaining calls can be checked in order wherever the resize fell.
    calls.erase(resize);
    // The main window's swap chain hears the fullscreen state and vsync the same way, in order.
    auto fullscreen = std::find(calls.begin(), calls.end(), "set_fullscreen 0 0");
    ASSERT_NE(fullscreen, calls.end());
    // erase returns the position after the removed call, so the search finds set_vsync only if it
    // came later than set_fullscreen.
    auto vsync = std::find(calls.erase(fullscreen), calls.end(), "set_vsync 0 1");
    ASSERT_NE(vsync, calls.end());
    calls.erase(vsync);
    // Then the render configuration loads again: its global resources are released and made
    // anew through resource contexts of their own, the GPU made to pass the release (a fence
    // waited for) before the new ones are made.
    ASSERT_EQ(calls.size(), 2u);
    // rfind with position 0 matches at the start of the string only, which makes it a test for the
    // prefix.
    EXPECT_EQ(calls[0].rfind("create_gpu_fence ", 0), 0u);
    // The text after the space names the fence, so the wait must be for the very fence just
    // created: "create_gpu_fence 7" calls for "wait_gpu_fence 7".
    EXPECT_EQ(calls[1], "wait_gpu_fence " + calls[0].substr(calls[0].find(' ') + 1));
    // Searching on from set_vsync shows that the resources are made anew after the swap chain
    // heard its settings, not merely at some time.
    auto set_vsync = std::find(all.begin(), all.end(), "set_vsync 0 1");
    EXPECT_NE(std::find(set_vsync, all.end(), "new_resource_context"), all.end());

    user.member("borderless_fullscreen").set_bool(true);
    user.member("fullscreen").set_bool(true);
    // With the user's value removed, the aspect ratio falls back to the settings' 1.5 and does not
    // keep the 1.25 applied before.
    user.member("aspect_ratio").reset();
    app.apply_user_settings();
    EXPECT_EQ(window::window_style(main.handle()), window::style::popup_window);
    EXPECT_TRUE(window::is_fullscreen(main.handle()));
    EXPECT_EQ(screen_client(main), (window::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(app.aspect_ratio(), 1.5f);

    user.member("borderless_fullscreen").set_bool(false);
    user.member("fullscreen").set_bool(false);
    user.member("vsync").set_int(0); // not a boolean: the settings' choice (none: off) holds
    app.apply_user_settings();
    EXPECT_FALSE(window::is_fullscreen(main.handle()));
    EXPECT_EQ(window::window_style(main.handle()), window::style::overlapped_window);
    // The user's 1024 x 768 was still set while the window was borderless and fullscreen, so the
    // window returns to the same place as before.
    EXPECT_EQ(screen_client(main), (window::Rect{448, 156, 1472, 924}));
    EXPECT_FALSE(app.services().render_interface->device_settings().vsync);

    // Without a resolution of the user's the settings' one holds, as at start-up.
    user.member("screen_resolution").reset();
    user.member("fullscreen").set_bool(true);
    app.apply_user_settings();
    EXPECT_TRUE(window::is_fullscreen(main.handle()));
    user.member("fullscreen").set_bool(false);
    app.apply_user_settings();
    EXPECT_EQ(screen_client(main), (window::Rect{320, 180, 1600, 900}));
    EXPECT_TRUE(app.frame());
}

TEST_F(DisplaySettingsTest, ReappliedSettingsFollowTheStartUpRuleForBorderless) {
    // The settings' borderless window stays borderless though the user says false, as at start.
    Application& app = start("renderer = { borderless_fullscreen = true }",
                             "borderless_fullscreen = false screen_resolution = [1024 768]");
    Window& main = main_window();
    // Nothing was changed since the start, so applying the same values again must leave the window
    // as it was.
    app.apply_user_settings();
    EXPECT_EQ(window::window_style(main.handle()), window::style::popup_window);
    window::Rect client = screen_client(main);
    // The desktop's size, as the user's 1024 x 768 does not count for a borderless window.
    EXPECT_EQ(client.width(), 1920);
    EXPECT_EQ(client.height(), 1080);
}

} // namespace
} // namespace korvalin::test
