/*
 * Posts window messages by hand and compares the listener events, window state and input method
 * calls that follow. A typical test opens a window, attaches a recorder once the start-up messages
 * are gone, posts messages, pumps them and takes the recorded lines. The cursor, input method
 * framework, desktop and accessibility keys are shared by the whole process, so the fixture or the
 * test has to put them back. Two values are often packed into one number, as in width * 1000 +
 * height. The last tests cover closing listed windows, the listener list and the fatal error box.
 */
#include "application/win32/system_keys.h"
#include "application/win32/window.h"
#include "foundation/fatal_error.h"
#include "platform/window/desktop.h"
#include "platform/window/message_box.h"
#include "tests/support/doubles/fake_input_method.h"
#include "tests/support/doubles/window_event_recorder.h"
#include "tests/support/test_allocator.h"
#include "tests/support/window_layer_environment.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

namespace msg = window::msg;
using test::WindowEventRecorder;
using Lines = std::vector<std::string>;

// Posting only queues the message; the window handles it in pump_messages. A failed ASSERT here
// leaves this helper but not the calling test, which goes on with the failure recorded.
void post(const Window& target, u32 id, u64 first = 0, i64 second = 0) {
    ASSERT_TRUE(window::post_message(target.handle(), id, first, second));
}

// Packs a repeat count of 1, the scan code and the extended bit, which tells the right Alt or
// Control from the left one. The remaining flags stay off, so the Alt+F4 case below builds its own
// value.
i64 key(u32 scan, bool extended) {
    return window::make_key_param(1, scan, extended, false, false, false);
}

// Windows are locals of the test bodies, so they are destroyed before TearDown removes the
// framework and before the allocator and the fake go away.
class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        // Every test starts with the cursor shown at a display counter of exactly 0.
        i32 counter = window::show_cursor(true);
        while (counter > 0)
            counter = window::show_cursor(false);
        window::clip_cursor(nullptr);
        window::install_input_method_framework(&ime);
    }
    void TearDown() override { window::install_input_method_framework(nullptr); }

    // A visible main window with a client area of 320 x 200 at (100, 100), pumped once so that
    // it is active and its start-up messages are gone.
    void open(Window& target) {
        target.create("test", 100, 100, 320, 200, 0);
        ASSERT_NE(target.handle(), window::no_window);
        target.pump_messages();
        // Mouse events depend on the window being active, so a test that went on with an inactive
        // one would fail later for a misleading reason.
        ASSERT_TRUE(target.is_active());
    }

    test::TestAllocator allocator;
    test::FakeInputMethod ime;
};

// A double click acts as a second press of the button plus a press of a virtual button numbered 5
// higher. The left button 0 thus adds 5, and the second X button 4 adds 9.
TEST_F(WindowTest, DoubleClicksAddTheVirtualButtons) {
    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    struct Case {
        // The up message is this id plus 1 and the double click is this id plus 2, which holds for
        // all the buttons listed.
        u32 down;
        // The two X buttons share one message id, and the high word of this parameter tells them
        // apart.
        u64 first;
        u32 number;
    };
    for (Case c : {Case{msg::left_button_down, 0, 0}, Case{msg::right_button_down, 0, 1},
                   Case{msg::middle_button_down, 0, 2},
                   Case{msg::x_button_down, window::make_word_pair(0, window::x_button_1), 3},
                   Case{msg::x_button_down, window::make_word_pair(0, window::x_button_2), 4}}) {
        post(main, c.down, c.first);
        post(main, c.down + 1, c.first);
        post(main, c.down + 2, c.first); // the double click
        post(main, c.down + 1, c.first);
        main.pump_messages();
        std::string n = std::to_string(c.number), v = std::to_string(c.number + 5);
        // The third message gives two presses, the real button before the virtual one. The final
        // release gives two events in reverse order, so the virtual press is nested inside the
        // real one.
        EXPECT_EQ(events.take(), (Lines{"button_down " + n, "button_up " + n, "button_down " + n,
                                        "button_down " + v, "button_up " + v, "button_up " + n}));
    }
}

// Windows reports AltGr as a left Control followed at once by the right Alt. Passing on the
// Control would make typing with AltGr look like a shortcut.
TEST_F(WindowTest, AltGrDeliversOnlyItsAltHalf) {
    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    // Both the plain and the system form of the key messages are tried; in each, the release is
    // the press id plus 1.
    for (u32 down : {msg::key_down, msg::sys_key_down}) {
        post(main, down, window::vk::control, key(0x1D, false));
        post(main, down, window::vk::menu, key(0x38, true));
        post(main, down + 1, window::vk::control, key(0x1D, false));
        post(main, down + 1, window::vk::menu, key(0x38, true));
        main.pump_messages();
        // Key 18 is Alt, 56 is its scan code 0x38 and the 1 after it marks the extended key. No
        // line for key 17, the Control, may appear, neither for the press nor for the release.
        EXPECT_EQ(events.take(), (Lines{"key_down 18 1 56 1 0", "key_up 18 56 1"})) << down;
    }
    // Control followed by the left Alt, or alone, is a real Control.
    post(main, msg::key_down, window::vk::control, key(0x1D, false));
    // The only difference from AltGr is the missing extended bit, so this Alt is the left one and
    // the Control before it must be kept.
    post(main, msg::key_down, window::vk::menu, key(0x38, false));
    // Nothing follows this release in the queue. It must still be delivered and not held back to
    // wait for an Alt.
    post(main, msg::key_up, window::vk::control, key(0x1D, true));
    main.pump_messages();
    EXPECT_EQ(events.take(),
              (Lines{"key_down 17 1 29 0 0", "key_down 18 1 56 0 0", "key_up 17 29 1"}));
}

TEST_F(WindowTest, WheelAndRawMotionInNotchesAndPixels) {
    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    post(main, msg::mouse_wheel, window::make_word_pair(0, 120));
    // The delta is the signed high word, with 120 for one notch: -240 gives -2, and 60 on the
    // horizontal wheel below gives 0.5 in x.
    post(main, msg::mouse_wheel, window::make_word_pair(0, u32(-240)));
    post(main, msg::mouse_horizontal_wheel, window::make_word_pair(0, 60));
    post(main, msg::input, window::raw_input_mouse, window::make_raw_motion_param(3, -2));
    // Raw input from the keyboard must not be read as motion, so the 9, 9 here leaves no line in
    // the result.
    post(main, msg::input, window::raw_input_keyboard, window::make_raw_motion_param(9, 9));
    post(main, msg::character, 0x304B);
    main.pump_messages();
    EXPECT_EQ(events.take(),
              (Lines{"wheel 0 1 0", "wheel 0 -2 0", "wheel 0.5 0 0", "raw 3 -2 0", "char 12363"}));
}

TEST_F(WindowTest, CursorPositionCountsYFromTheBottom) {
    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    post(main, msg::mouse_move, 0, window::make_point_param(5, 0));
    post(main, msg::mouse_move, 0, window::make_point_param(5, 199));
    main.pump_messages();
    // With a height of 200, row 0 is reported as 199 and row 199 as 0, which is height - 1 - row.
    EXPECT_EQ(events.take(), (Lines{"position 5 199", "position 5 0"}));
    main.set_cursor_position({7.9f, 0.0f, 0.0f});
    // 7.9 is cut to column 7, giving 100 + 7. A y of 0 means row 200 - 0, giving 100 + 200.
    EXPECT_EQ(window::cursor_position(), (window::Point{107, 300}));
    // Whatever a script passes stays on the window: no overflow at 3e9, NaN counts as 0.
    const struct {
        Vector3 position;
        window::Point screen;
    } cases[] = {
        {{3e9f, 3e9f, 0.0f}, {420, 100}},     {{-3e9f, -3e9f, 0.0f}, {100, 300}},
        {{NAN, NAN, 0.0f}, {100, 300}},       {{INFINITY, -INFINITY, 0.0f}, {420, 300}},
        {{319.5f, 199.5f, 0.0f}, {419, 101}},
    };
    // Values are limited to 0..320 in x and 0..200 in y before the conversion to whole numbers. So
    // 3e9 ends at x 100 + 320 and y 100 + 0, while 199.5 is cut to 199 and lands on row 1, screen
    // y 101.
    for (const auto& c : cases) {
        main.set_cursor_position(c.position);
        EXPECT_EQ(window::cursor_position(), c.screen) << c.position.x << " " << c.position.y;
    }
}

TEST_F(WindowTest, MouseForAnInactiveChildGoesToItsParent) {
    Window main(allocator, true, true, false);
    open(main);
    Window child(allocator, false, true, false);
    child.create_child(main.handle());
    ASSERT_NE(child.handle(), window::no_window);
    // Focus goes back to the main window explicitly and both windows are pumped, so that the child
    // is surely inactive before the recorders are attached.
    main.set_focus();
    child.pump_messages();
    main.pump_messages();
    EXPECT_FALSE(child.is_active());
    EXPECT_EQ(child.width() * 1000 + child.height(), 320200);
    WindowEventRecorder main_events(main), child_events(child);

    // The click lands on the inactive child but is heard by the parent's listeners. The key is not
    // redirected: it stays with the window it was posted to.
    post(child, msg::left_button_down, 0, window::make_point_param(4, 150));
    post(child, msg::key_down, 'A', key(0x1E, false));
    child.pump_messages();
    EXPECT_EQ(main_events.take(), (Lines{"button_down 0"}));
    EXPECT_EQ(child_events.take(), (Lines{"key_down 65 1 30 0 0"}));

    child.set_focus();
    child.pump_messages();
    main.pump_messages();
    EXPECT_TRUE(child.is_active());
    EXPECT_FALSE(main.is_active());
    post(child, msg::mouse_move, 0, window::make_point_param(4, 150));
    child.pump_messages();
    // The focus line comes from set_focus above, since the recorder was not emptied in between.
    // Now that the child is active it keeps its mouse input, and row 150 of 200 is reported as 199
    // - 150 = 49.
    EXPECT_EQ(child_events.take(), (Lines{"focus", "position 4 49"}));
    EXPECT_TRUE(main_events.take().empty());
}

TEST_F(WindowTest, ASizeMoveLoopReportsItsSizeOnceAtTheEnd) {
    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    // Between enter and exit the sizes are only remembered. Listeners that rebuild something on a
    // resize are thus spared the steps of a drag.
    post(main, msg::enter_size_move);
    post(main, msg::size, 0, window::make_point_param(400, 300));
    post(main, msg::size, 0, window::make_point_param(500, 350));
    main.pump_messages();
    EXPECT_TRUE(events.take().empty());
    // The window's own width also stays at the old value while the loop runs, so it agrees with
    // what the listeners were last told.
    EXPECT_EQ(main.width(), 320);
    post(main, msg::exit_size_move);
    post(main, msg::size, 0, window::make_point_param(640, 480)); // outside a loop: at once
    post(main, msg::enter_size_move);
    post(main, msg::exit_size_move); // unchanged: nothing
    // The coordinates are signed 16-bit halves, so a window partly left of the screen must come
    // back as -20 and not as 65516.
    post(main, msg::move, 0, window::make_point_param(-20, 30));
    main.pump_messages();
    // 400 x 300 is missing because 500 x 350 replaced it before the loop ended. The move changes x
    // and y but adds no line.
    EXPECT_EQ(events.take(), (Lines{"resize 500 350", "resize 640 480"}));
    EXPECT_EQ(main.width() * 1000 + main.height(), 640480);
    EXPECT_EQ(main.x() * 1000 + main.y(), -20 * 1000 + 30);
}

TEST_F(WindowTest, CloseRequestsOnlySetTheFlagUntilTheSecond) {
    struct Case {
        u32 id;
        u64 first;
        i64 second;
    };
    // The same rule is tried for three ways to close: the close message, Alt+F4 as a system key
    // with its Alt flag set, and the close command of the system menu.
    for (Case c : {Case{msg::close, 0, 0},
                   Case{msg::sys_key_down, window::vk::f4,
                        window::make_key_param(1, 0x3E, false, true, false, false)},
                   Case{msg::sys_command, window::sys_command::close, 0}}) {
        Window main(allocator, true, true, false);
        open(main);
        post(main, c.id, c.first, c.second);
        main.pump_messages();
        EXPECT_TRUE(main.is_closing()) << c.id;
        // The first request leaves the native window alive, so the owner can still use it while it
        // winds down. A repeated request destroys it, which lets a user get rid of a window whose
        // owner does not react.
        EXPECT_TRUE(window::is_window(main.handle()));
        post(main, c.id, c.first, c.second);
        main.pump_messages();
        EXPECT_FALSE(window::is_window(main.handle())) << c.id;
    }
    Window main(allocator, true, true, false);
    open(main);
    // These system commands arrive under the same message id as close, so the command value has to
    // be checked before the flag is set.
    for (u64 command : {window::sys_command::key_menu, window::sys_command::screen_save,
                        window::sys_command::monitor_power})
        post(main, msg::sys_command, command, 0);
    main.pump_messages();
    EXPECT_FALSE(main.is_closing());
    // Sets the same flag directly, with no message and no pump needed.
    main.request_close();
    EXPECT_TRUE(main.is_closing());
}

TEST_F(WindowTest, WithoutMouseFocusTheCursorIsFreeAndOnlyKeysArrive) {
    Window main(allocator, true, true, false);
    open(main);
    main.set_show_cursor(false);
    main.set_clip_cursor(true);
    main.pump_messages();
    EXPECT_FALSE(window::cursor_showing());
    EXPECT_FALSE(main.cursor_visible());
    window::Rect clip;
    ASSERT_TRUE(window::cursor_clip(clip));
    // The clip area is the client area in screen coordinates: 100 + 320 and 100 + 200.
    EXPECT_EQ(clip, (window::Rect{100, 100, 420, 300}));

    WindowEventRecorder events(main);
    main.set_mouse_focus(false);
    // Several frames are needed because the system's cursor display works as a counter. If every
    // inactive frame raised it once more, a single hide after the focus returns would no longer
    // bring it below 0.
    for (int frame = 0; frame < 5; ++frame) {
        post(main, msg::left_button_down);
        post(main, msg::mouse_move);
        post(main, msg::mouse_wheel, window::make_word_pair(0, 120));
        post(main, msg::input, window::raw_input_mouse, window::make_raw_motion_param(1, 1));
        post(main, msg::key_down, 'A', key(0x1E, false));
        post(main, msg::character, 'a');
        main.pump_messages();
        EXPECT_FALSE(main.is_active());
        EXPECT_TRUE(window::cursor_showing());
    }
    // Of the six messages in a frame two arrive, so five frames give 10. Button, move, wheel and
    // raw motion are dropped.
    EXPECT_EQ(events.take().size(), 10u);   // the key and the character of each frame
    EXPECT_TRUE(window::cursor_clip(clip)); // clipping is left as it was

    // Back in focus the cursor hides at once, however long the window was inactive.
    main.set_mouse_focus(true);
    main.pump_messages();
    EXPECT_FALSE(window::cursor_showing());
    main.set_clip_cursor(false);
    // The query returns false when no clip area is set, so this shows that the clip was released
    // and not just changed.
    EXPECT_FALSE(window::cursor_clip(clip));
    main.set_show_cursor(true);
    main.pump_messages();
    EXPECT_TRUE(window::cursor_showing());
}

TEST_F(WindowTest, AChildFollowsItsParentAndClosesWhenItGoes) {
    window::Desktop fake;
    fake.adapters.push_back({"adapter", {{"output", {0, 0, 1920, 1080}, {{1920, 1080, 60, 1}}}}});
    // The desktop is a local of this test and is installed by address, so it has to be taken out
    // again before the function returns.
    window::set_desktop(&fake);
    Window main(allocator, true, true, false);
    open(main);
    Window child(allocator, false, true, false);
    child.create_child(main.handle());
    // Creating a child does not fill in its size yet; it stays 0 until the first pump.
    EXPECT_EQ(child.width(), 0);
    WindowEventRecorder events(child);
    child.pump_messages(); // the pump reads the size the child already has
    EXPECT_EQ(child.width() * 1000 + child.height(), 320200);
    // Learning the initial size is not a change, so no resize is reported for it.
    EXPECT_TRUE(events.take().empty());

    // Only the parent is resized here. The child finds the new client area on its next pump and
    // then reports it like any other resize.
    main.set_size_centered(400, 300, nullptr, false);
    child.pump_messages();
    EXPECT_EQ(events.take(), (Lines{"resize 400 300"}));
    EXPECT_FALSE(child.is_closing());

    // Destroying the parent takes the native child window with it. The child object outlives it
    // and notices the loss when pumped, which sets its closing flag.
    window::destroy_window(main.handle());
    child.pump_messages();
    EXPECT_TRUE(child.is_closing());
    window::set_desktop(nullptr);
}

TEST_F(WindowTest, OnlyAResizableMainWindowOffersItsBorderForSizing) {
    Window main(allocator, true, true, false);
    open(main);
    // The left border of the frame and a point in the caption.
    i64 border = window::make_point_param(93, 150), caption = window::make_point_param(150, 90);
    EXPECT_EQ(window::send_message(main.handle(), msg::nc_hit_test, 0, border), window::hit::left);
    main.set_resizable(false);
    EXPECT_FALSE(main.is_resizable());
    // Answering client for the border keeps the system from starting a size drag there. The
    // caption must still answer as caption, or the window could no longer be moved.
    EXPECT_EQ(window::send_message(main.handle(), msg::nc_hit_test, 0, border),
              window::hit::client);
    EXPECT_EQ(window::send_message(main.handle(), msg::nc_hit_test, 0, caption),
              window::hit::caption);

    Window child(allocator, false, true, false);
    child.create_child(main.handle());
    // The setting is ignored for a child, which takes its size from the parent and goes on
    // reporting itself as resizable.
    child.set_resizable(false);
    EXPECT_TRUE(child.is_resizable());
}

TEST_F(WindowTest, WindowsAreCentredAndSizedOnTheDesktop) {
    window::Desktop fake;
    fake.adapters.push_back({"adapter", {{"output", {0, 0, 1920, 1080}, {{1920, 1080, 60, 1}}}}});
    window::set_desktop(&fake);
    struct Case {
        i32 width, height, x, y;
    };
    // A window larger than the desktop overhangs it evenly.
    for (Case c : {Case{800, 600, 560, 240}, Case{2000, 1200, -40, -60}}) {
        Window main(allocator, true, true, false);
        // A position of -1, -1 asks for centring instead of naming a place.
        main.create("centred", -1, -1, c.width, c.height, 0);
        EXPECT_EQ(window::client_to_screen(main.handle(), {0, 0}), (window::Point{c.x, c.y}));
    }

    Window main(allocator, true, true, false);
    open(main);
    WindowEventRecorder events(main);
    main.set_size_centered(1024, 768, nullptr, false);
    // The resize is reported during the call itself, without a pump.
    EXPECT_EQ(events.take(), (Lines{"resize 1024 768"}));
    // (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156. x and y are those of the client area, as
    // the next check confirms.
    EXPECT_EQ(main.x() * 10000 + main.y(), 448 * 10000 + 156);
    EXPECT_EQ(window::client_to_screen(main.handle(), {0, 0}), (window::Point{448, 156}));

    // The frame may not rise above the area: the whole window moves down.
    main.set_size_centered(1920, 1080, nullptr, false);
    // Centring alone would give y 0 and put the caption above the screen. The client area starts
    // at 31 instead, which leaves the frame's top at 0, and its height is not reduced to make up
    // for it.
    EXPECT_EQ(main.x() * 10000 + main.y(), 0 * 10000 + 31);
    EXPECT_EQ(main.height(), 1080);
    EXPECT_EQ(window::window_rect(main.handle()).top, 0);

    window::Rect area{100, 50, 900, 650};
    // With an area given, centring is relative to it and not to the desktop: 100 + (800 - 640) / 2
    // = 180 and 50 + (600 - 480) / 2 = 110.
    main.set_size_centered(640, 480, &area, false);
    EXPECT_EQ(main.x() * 10000 + main.y(), 180 * 10000 + 110);
    window::set_desktop(nullptr);
}

TEST_F(WindowTest, ActivationAndFocusReachTheListeners) {
    Window first(allocator, true, true, false);
    open(first);
    WindowEventRecorder events(first);
    {
        Window second(allocator, false, true, false);
        second.create("second", 0, 0, 100, 100, 0);
        // Opening another window takes the activation away from the first, whose listeners hear of
        // it with no pump in between.
        EXPECT_EQ(events.take(), (Lines{"activation 0"}));
        first.set_focus();
        EXPECT_EQ(events.take(), (Lines{"activation 1", "focus"}));
        EXPECT_TRUE(first.has_focus());
        EXPECT_FALSE(second.has_focus());
    }
    // The title is first changed behind the window object's back, so the next check can only pass
    // if set_title really reaches the native window.
    window::set_title(first.handle(), "old");
    first.set_title("new title");
    EXPECT_EQ(window::title(first.handle()), "new title");
    first.minimize();
    EXPECT_TRUE(window::is_minimized(first.handle()));
}

TEST_F(WindowTest, CursorShapeIsChosenByTheScript) {
    Window main(allocator, true, true, false);
    open(main);
    // The current cursor is cleared first; otherwise an arrow left from before would let the check
    // pass without the window doing anything.
    window::set_cursor(window::no_cursor);
    main.set_cursor(window::no_cursor); // the default arrow
    main.pump_messages();
    EXPECT_EQ(window::current_cursor(), window::load_arrow_cursor());
    // The shape is also stored as the class cursor, which the system falls back on when it sets
    // the cursor itself.
    EXPECT_EQ(window::class_cursor(main.handle()), window::load_arrow_cursor());
}

TEST_F(WindowTest, ImeInputIsSwitchedAndReadThroughTheWindow) {
    {
        Window main(allocator, true, true, false);
        open(main);
        std::string h = std::to_string(main.handle());
        // Showing turns IME input off: any composition is completed first.
        EXPECT_EQ(ime.calls, (Lines{"activate", "create_document", "advise_ui", "complete " + h}));
        ime.calls.clear();
        main.set_ime_enabled(true);
        // The repeated call must do nothing, which is why only one associate call is expected
        // below.
        main.set_ime_enabled(true);
        EXPECT_EQ(ime.calls, (Lines{"associate " + h + " 1"}));
        ime.compose(u"\u304B");
        EXPECT_TRUE(main.is_ime_composing());
        EXPECT_EQ(test::utf16_text(main.ime_string(ImeTextStore::composition_string)), u"\u304B");
        ime.show_candidates(3, {u"\u82B1", u"\u83EF"}, {0}, 0);
        EXPECT_EQ(main.ime_candidates().count, 2u);
        ime.commit();
        EXPECT_TRUE(main.has_ime_result());
        window::TextView result;
        // Popping hands over the result and clears it, so the second attempt returns false.
        ASSERT_TRUE(main.pop_ime_result(result));
        EXPECT_EQ(test::utf16_text(result), u"\u304B");
        EXPECT_FALSE(main.pop_ime_result(result));
        ime.calls.clear();
        main.set_ime_enabled(false);
        // An open composition is completed before the window is detached. In the other order the
        // input method would have lost the window whose text it should finish.
        EXPECT_EQ(ime.calls, (Lines{"complete " + h, "associate " + h + " 0"}));
        ime.calls.clear();
    }
    // Destroying the window undoes the start-up steps in reverse: the listener goes before the
    // document it watches, and the framework is left last.
    EXPECT_EQ(ime.calls, (Lines{"unadvise_ui 7", "destroy_document 1", "deactivate"}));

    test::TestAllocator empty;
    // The text store cannot be allocated here. The window must still be usable and answer its
    // input method queries as empty, without following a null pointer.
    empty.fail = true;
    Window without_store(empty, false, true, false);
    EXPECT_FALSE(without_store.has_ime_result());
    EXPECT_EQ(without_store.ime_candidates().count, 0u);
    EXPECT_EQ(without_store.ime_string(0).length, 0u);
}

TEST_F(WindowTest, AMainWindowTurnsTheShortcutKeysOffWhileItLives) {
    window::AccessibilityKeys keys = window::accessibility_keys();
    // One feature is switched on beforehand so that both branches are tested: a feature in use
    // keeps its flags, and the others lose their shortcuts.
    keys.sticky_flags |= window::accessibility_feature_on;
    window::set_accessibility_keys(keys);
    allow_accessibility_shortcut_keys(true); // what is saved: the first call's records
    window::AccessibilityKeys saved = window::accessibility_keys();
    // Computes the flags expected while a main window lives. A feature that is on is left alone,
    // so somebody who relies on it keeps the shortcut; otherwise the hotkey and its confirmation
    // are cleared.
    auto off = [](u32 flags) {
        return (flags & window::accessibility_feature_on)
                   ? flags
                   : flags & ~(window::accessibility_hotkey_active |
                               window::accessibility_confirm_hotkey);
    };
    {
        Window main(allocator, true, false, false);
        window::AccessibilityKeys now = window::accessibility_keys();
        EXPECT_EQ(now.sticky_flags, off(saved.sticky_flags));
        EXPECT_EQ(now.toggle_flags, off(saved.toggle_flags));
        EXPECT_EQ(now.filter_flags, off(saved.filter_flags));
        EXPECT_EQ(now.filter_wait, saved.filter_wait);
        // Guards the comparisons above: had the shortcut bits been clear from the start, they
        // would pass even if nothing had been changed.
        EXPECT_NE(now.toggle_flags, saved.toggle_flags);
        // A window that is not the main one lives and dies inside the main window's lifetime, and
        // the keys must still come back exactly as saved.
        Window other(allocator, false, false, false);
    }
    EXPECT_EQ(window::accessibility_keys(), saved);
}

TEST_F(WindowTest, ClosingOnRequestLeavesTheMainWindowToTheFrameLoop) {
    Array<Window*> windows(allocator);
    Window* main = make_object<Window>(allocator, allocator, true, false, false);
    Window* other = make_object<Window>(allocator, allocator, false, false, false);
    main->create("main", 0, 0, 100, 100, 0);
    other->create("other", 0, 0, 100, 100, 0);
    windows.push_back(main);
    windows.push_back(other);
    // Copied now because the window object is deleted by the close below and can no longer be
    // asked.
    window::WindowHandle other_handle = other->handle();

    // For the main window the request stops at the flag; it stays in the list and allocated, so
    // the test itself has to delete it at the end.
    EXPECT_EQ(close_window(windows, main, allocator), CloseResult::closing);
    EXPECT_TRUE(main->is_closing());
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_EQ(close_window(windows, other, allocator), CloseResult::destroyed);
    EXPECT_FALSE(window::is_window(other_handle));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], main);
    // A second close of the same window finds nothing to destroy.
    EXPECT_EQ(close_window(windows, other, allocator), CloseResult::not_listed);
    EXPECT_EQ(windows.size(), 1u);
    delete_object(allocator, main);
}

TEST(ListenerList, AListenerThatRemovesItselfDoesNotCostTheNextOneItsCall) {
    struct Log {
        ListenerList<u32>* list;
        std::vector<std::string> calls;
    };
    using Function = ListenerList<u32>::Function;
    // The function is static so that its body can name it without a capture when it removes
    // itself. An entry is identified by the user pointer and the function together.
    static const Function once = [](void* user, u32 value) {
        auto* log = static_cast<Log*>(user);
        log->calls.push_back("once " + std::to_string(value));
        // Removal during a call moves the next listener into the freed place. A loop that simply
        // stepped on would skip it, and "always 1" would be missing from the log.
        log->list->remove(user, once);
    };
    static const Function always = [](void* user, u32 value) {
        static_cast<Log*>(user)->calls.push_back("always " + std::to_string(value));
    };
    test::TestAllocator allocator;
    ListenerList<u32> list(allocator);
    Log log{&list, {}};
    list.add(&log, once);
    list.add(&log, always);
    list.call(1);
    list.call(2);
    // The first call still reaches both listeners in the order they were added; the second finds
    // only the one that stayed.
    EXPECT_EQ(log.calls, (Lines{"once 1", "always 1", "always 2"}));
    EXPECT_EQ(list.size(), 1u);
}

TEST(FatalErrorBox, AFatalErrorIsShownInAMessageBox) {
    // The statement runs in a child process that has to end by itself, so the hook and the
    // presenter set inside do not carry over to the other tests.
    EXPECT_DEATH(
        {
            window::set_message_box_hook(
                [](void*, const char* caption, const char* text) {
                    // The box is written to the error stream because that is the output the death
                    // test matches its pattern against. The brackets and the bar are escaped
                    // there, being special characters in a regular expression.
                    std::fprintf(stderr, "box[%s|%s]\n", caption, text);
                },
                nullptr);
            set_fatal_error_presenter(&present_fatal_error);
            show_fatal_error("Out of %s", "memory");
        },
        "box\\[Fatal Error!\\|Out of memory\\]");
}

} // namespace
} // namespace korvalin
