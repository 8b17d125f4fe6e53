// The Window script table over the application's windows on SDL's dummy video driver.
#include "application/script/script_objects.h"
#include "application/win32/system_keys.h"
#include "application/win32/window.h"
#include "platform/window/cursor.h"
#include "platform/window/messages.h"
#include "script/script_temporaries.h"
#include "tests/application/application_script_fixture.h"
#include "tests/support/doubles/fake_input_method.h"
#include "tools/data_writer/mouse_cursor.h"

namespace korvalin::test {
namespace {

// Starting the application is left to the tests, because some need a project with a main window or
// an extra resource while the others call start() bare and begin with no window at all.
class WindowScriptTest : public ApplicationScriptTest {
protected:
    void SetUp() override { window::install_input_method_framework(&ime); }
    void TearDown() override {
        // The application stops while the fake is still installed, so windows that close here can
        // still reach the input method framework. Removing the framework first would take it away
        // from under them.
        stop();
        window::install_input_method_framework(nullptr);
    }

    // The index follows the order of opening, and nothing checks its range. The reference must not
    // be used after its window has been closed by a script.
    Window& window_at(u32 i) { return *app->windows()[i]; }

    FakeInputMethod ime;
};

TEST_F(WindowScriptTest, WithoutAWindowFunctionsAnswerForNone) {
    start();
    ASSERT_TRUE(app->windows().empty());
    // Clipping is the odd one out: with no window it answers true, while the other queries answer
    // false.
    EXPECT_EQ(eval("{Window.has_focus(), Window.mouse_focus(), Window.show_cursor(), "
                   "Window.clip_cursor(), Window.has_ime_result(), Window.is_ime_composing()}"),
              "{1=false 2=false 3=false 4=true 5=false 6=false}");
    // select('#', ...) counts returned values, so a sum of 0 proves that both functions return
    // nothing at all, which a nil or false result would not.
    EXPECT_EQ(eval("select('#', Window.is_resizable()) + select('#', Window.is_fullscreen())"),
              "0");
    EXPECT_EQ(eval("{Window.get_ime_state()}"), "{1={} 2=0}");
    EXPECT_EQ(eval("{Window.get_ime_string(Window.IME_COMPOSITION_STRING), "
                   "Window.pop_ime_result()}"),
              "{1= 2=}");
    EXPECT_EQ(
        run("Window.set_title('x'); Window.set_focus(); Window.minimize(); "
            "Window.set_cursor(''); Window.set_show_cursor(true); Window.set_ime_enabled(true)"),
        "");
    // These two calls raise an error instead of answering for no window, and run hands back its
    // text. A number such as 7 is refused in the same way as a missing argument.
    EXPECT_NE(run("Window.is_closing()").find("Window.is_closing needs a window"),
              std::string::npos);
    EXPECT_NE(run("Window.close(7)").find("Window.close needs a window"), std::string::npos);

    // System keystrokes are the process's: no window is needed.
    const window::KeyboardHookRecord alt_tab{window::vk::tab, 0, window::hook_flag_alt_down};
    // Alt+Tab reaches the hook as the Tab key with the Alt flag set. A hook result of 1 swallows
    // the keystroke and 0 lets it pass, so the second half also shows that the setting can be
    // undone.
    ASSERT_EQ(run("Window.set_keystroke_enabled(Window.KEYSTROKE_ALT_TAB, false)"), "");
    EXPECT_EQ(keystroke_hook(0, window::msg::sys_key_down, alt_tab), 1);
    ASSERT_EQ(run("Window.set_keystroke_enabled(Window.KEYSTROKE_ALT_TAB, true)"), "");
    EXPECT_EQ(keystroke_hook(0, window::msg::sys_key_down, alt_tab), 0);
}

TEST_F(WindowScriptTest, OpenedWindowsTakeTheirOptionsAndServeAsTheDefault) {
    start();
    ASSERT_EQ(run("plain = Window.open()"), "");
    Window& plain = window_at(0);
    EXPECT_EQ(window::title(plain.handle()), "Untitled");
    EXPECT_EQ(std::vector<i32>({plain.x(), plain.y(), plain.width(), plain.height()}),
              std::vector<i32>({100, 100, 640, 480}));

    // A fraction is cut off, so x = 5.9 becomes 5. A value of the wrong type counts as not given:
    // height = 'tall' falls back to the default 480 without an error.
    ASSERT_EQ(run("shaped = Window.open({ title = 'tools', x = 5.9, y = 7, width = 300, "
                  "height = 'tall' })"),
              "");
    Window& shaped = window_at(1);
    EXPECT_EQ(window::title(shaped.handle()), "tools");
    EXPECT_EQ(std::vector<i32>({shaped.x(), shaped.y(), shaped.width(), shaped.height()}),
              std::vector<i32>({5, 7, 300, 480}));
    EXPECT_EQ(eval("getmetatable(plain) == Window and plain ~= shaped"), "true");

    // Without a window argument the first window is meant.
    ASSERT_EQ(run("Window.set_title('renamed')\n"
                  "Window.set_title(shaped, 'second')\n"
                  "Window.set_mouse_focus(false)\n"
                  "Window.set_show_cursor(shaped, true)\n"
                  "Window.set_clip_cursor(shaped, true)\n"
                  "Window.set_resizable(shaped, false)"),
              "");
    EXPECT_EQ(window::title(plain.handle()), "renamed");
    EXPECT_EQ(window::title(shaped.handle()), "second");
    // The pairs show that each setting landed on one window only: focus was taken from the first,
    // show and clip were given to the second. The last value stays true although
    // set_resizable(shaped, false) ran, so that call has no effect on this window.
    EXPECT_EQ(eval("{Window.mouse_focus(), Window.mouse_focus(shaped), Window.show_cursor(), "
                   "Window.show_cursor(shaped), Window.clip_cursor(), Window.clip_cursor(shaped), "
                   "Window.is_resizable(shaped)}"),
              "{1=false 2=true 3=false 4=true 5=false 6=true 7=true}");

    // The position counts y from the bottom of the client area.
    LuaStack stack(L);
    // The vector is built from C++ and handed over as a global, which the next script chunk then
    // reads by name.
    lua_push_vector3(stack, {20.0f, 30.0f, 0.0f});
    lua_setglobal(L, "position");
    ASSERT_EQ(run("Window.set_cursor_position(shaped, position)"), "");
    // The client area is 480 high, so a y of 30 from the bottom is row 450 from the top.
    window::Point expected = window::client_to_screen(shaped.handle(), {20, 480 - 30});
    window::Point moved = window::cursor_position();
    EXPECT_EQ(std::vector<i32>({moved.x, moved.y}), std::vector<i32>({expected.x, expected.y}));
}

TEST_F(WindowScriptTest, SetCursorShowsAMouseCursorResourceAndEmptyTextTheDefault) {
    Project project = bootable_project();
    // The resource has to be in the project before start, which takes the project as its argument.
    // The text describes one row of two pixels, alpha first: opaque red and half-transparent
    // green.
    project.packages[1].resources.push_back(
        project_resource("mouse_cursor", "arrows/red",
                         data_writer::write_mouse_cursor("size 2 1\nrow FFFF0000 8000FF00\n")));
    start(project);
    ASSERT_EQ(run("Window.open()"), "");
    Window& window = window_at(0);

    ASSERT_EQ(run("Window.set_cursor('arrows/red')"), "");
    // The new shape is looked at only after a pump, as the window applies its cursor while it
    // handles messages.
    window.pump_messages();
    window::CursorImage image;
    ASSERT_TRUE(window::color_cursor_image(window::current_cursor(), image));
    EXPECT_EQ(std::vector<u32>({image.pixel(0, 0), image.pixel(1, 0)}),
              std::vector<u32>({0xFFFF0000u, 0x8000FF00u}));
    window::CursorHandle red = window::current_cursor();

    // A name the data does not hold leaves the cursor as it is.
    ASSERT_EQ(run("Window.set_cursor('arrows/blue')"), "");
    window.pump_messages();
    EXPECT_EQ(window::current_cursor(), red);

    ASSERT_EQ(run("Window.set_cursor('')"), "");
    window.pump_messages();
    EXPECT_EQ(window::current_cursor(), window::load_arrow_cursor());
}

TEST_F(WindowScriptTest, AClosedWindowIsGoneForItsScript) {
    start();
    ASSERT_EQ(run("first = Window.open(); second = Window.open()"), "");
    // The pointer is kept to show later that the window left in the list is the first one itself.
    Window* first = &window_at(0);
    EXPECT_EQ(eval("Window.is_closing(second)"), "false");
    // A closed window is still a window argument: the second close does nothing, and set_title
    // must not fall back to the default window as it would with no argument.
    ASSERT_EQ(run("Window.close(second)\n"
                  "Window.close(second)\n"
                  "Window.set_title(second, 'not the first window')"),
              "");
    ASSERT_EQ(app->windows().size(), 1u);
    EXPECT_EQ(app->windows()[0], first);
    EXPECT_EQ(eval("{Window.is_closing(second), Window.has_focus(second)}"), "{1=true 2=false}");
    EXPECT_NE(window::title(first->handle()), "not the first window");
}

TEST_F(WindowScriptTest, AChildWindowFollowsItsParentHandle) {
    start();
    ASSERT_EQ(run("parent = Window.open({ width = 320, height = 200 })"), "");
    // The parent option takes the native handle as a plain number, not the script's own window
    // object.
    lua_pushnumber(L, lua_Number(window_at(0).handle()));
    lua_setglobal(L, "handle");
    ASSERT_EQ(run("child = Window.open({ parent = handle })"), "");
    ASSERT_EQ(app->windows().size(), 2u);
    Window& child = window_at(1);
    EXPECT_EQ(child.parent(), window_at(0).handle());
    // No size was given, yet the child gets the parent's client area of 320 x 200 instead of the
    // default 640 x 480.
    window::Rect area = window::client_rect(child.handle());
    EXPECT_EQ(std::vector<i32>({area.width(), area.height()}), std::vector<i32>({320, 200}));

    ASSERT_EQ(run("Window.close(parent)"), "");
    // The child learns that its parent is gone from messages, so a frame has to run before the
    // script asks. The frame returns true: losing these windows does not end the application.
    EXPECT_TRUE(app->frame());
    EXPECT_EQ(eval("Window.is_closing(child)"), "true");
}

TEST_F(WindowScriptTest, TheMainWindowIsTheDefaultAndIsOnlyAskedToClose) {
    // With a bootable project the application makes its own main window, which then serves as the
    // default for calls without a window argument.
    Application& a = start(bootable_project(), DataForm::unpacked, {});
    ASSERT_NE(a.services().main_window, nullptr);
    Window& main = *a.services().main_window;
    ASSERT_EQ(run("Window.set_title('main title')"), "");
    EXPECT_EQ(window::title(main.handle()), "main title");
    EXPECT_EQ(eval("{Window.is_fullscreen()}"), "{1=false}");
    ASSERT_EQ(run("other = Window.open()"), "");
    // Every window the renderer draws into has a swap chain whose state it reads.
    EXPECT_EQ(eval("{Window.is_fullscreen(other)}"), "{1=false}");

    // The application keeps using its main window until the frame loop reads the flag.
    push_script_object(L, script_object_kind::window, &main);
    lua_setglobal(L, "main");
    ASSERT_EQ(run("Window.close(main)"), "");
    // Here close only raises the flag. The pointer and the window stay valid until the next frame
    // returns false, which is what ends the loop.
    EXPECT_EQ(a.services().main_window, &main);
    EXPECT_EQ(eval("Window.is_closing(main) and getmetatable(main) == Window"), "true");
    EXPECT_TRUE(main.is_closing());
    EXPECT_FALSE(a.frame());
}

TEST_F(WindowScriptTest, InputMethodTextReachesTheScriptWhole) {
    start();
    ASSERT_EQ(run("w = Window.open(); Window.set_ime_enabled(w, true)"), "");
    // The longest composition, three UTF-8 bytes for every unit.
    ime.compose(std::u16string(1024, u'\u304B'));
    EXPECT_EQ(eval("Window.is_ime_composing(w)"), "true");
    // The escapes are the UTF-8 bytes E3 81 8B of the composed character. 1024 units therefore
    // make 3072 bytes, and a buffer sized by units would cut the text short.
    EXPECT_EQ(eval("Window.get_ime_string(w, Window.IME_COMPOSITION_STRING) == "
                   "string.rep('\\227\\129\\139', 1024)"),
              "true");
    ime.commit();
    // Lua evaluates the fields from left to right, so the result is first present, then taken with
    // its 3072 bytes, then gone.
    EXPECT_EQ(eval("{Window.has_ime_result(w), #Window.pop_ime_result(w), "
                   "Window.has_ime_result(w)}"),
              "{1=true 2=3072 3=false}");

    ime.show_candidates(1, {u"a", u"b\u00E9", std::u16string(40, u'x')}, {0}, 0);
    // The candidate of 40 characters comes back cut to 32, while the shorter ones, including the
    // two-byte UTF-8 letter, arrive whole.
    EXPECT_EQ(eval("{Window.get_ime_state(w)}"),
              "{1={1=a 2=b\xC3\xA9 3=" + std::string(32, 'x') + "} 2=0}");
}

} // namespace
} // namespace korvalin::test
