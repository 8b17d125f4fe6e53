/*
 * Checks the window layer's rules by calling its functions and comparing what comes back:
 * queueing, window trees, focus, frame geometry, default handling, cursors, clipboard, message
 * boxes and keyboard hooks. Windows come from a class whose procedure appends each message to one
 * shared list before giving it the default handling. A test therefore drains the queue and list
 * first, acts, and then compares the list. Posted messages wait for peek_message, while sent ones
 * reach the procedure during the call. Focus, cursor and settings outlive a single test, so tests
 * reset them, measure relative to the starting value, or end with shutdown().
 */
#include "platform/window/clipboard.h"
#include "platform/window/cursor.h"
#include "platform/window/message_box.h"
#include "platform/window/system_keys.h"
#include "tests/platform_window/test_window_class.h"
#include "tests/support/window_layer_environment.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin::window {
namespace {

using test::drain;
using test::make_window;
using test::Received;
using test::received;

// An id for messages the tests post themselves; the first parameter is the mark that tells one
// from another.
constexpr uint32_t user_message = 0x0400;

TEST(WindowLayer, QueueHandsOutMessagesInOrderPerWindowTree) {
    WindowHandle top = make_window(0, 0, 200, 100);
    WindowHandle other = make_window(0, 0, 200, 100);
    WindowHandle child =
        create_window(test::test_class(), "child", style::child, 5, 5, 50, 50, top);
    ASSERT_NE(child, no_window);
    drain();

    // The posts alternate between two window trees, so reading the tree of top must give 1 and
    // then 3, stepping over 2 without losing it.
    ASSERT_TRUE(post_message(top, user_message, 1, 0));
    ASSERT_TRUE(post_message(other, user_message, 2, 0));
    ASSERT_TRUE(post_message(child, user_message, 3, 0));
    Message message;
    // With false as the last argument the message is only looked at and stays queued, so the next
    // call finds it again.
    ASSERT_TRUE(peek_message(message, top, false));
    EXPECT_EQ(message.first, 1u);
    ASSERT_TRUE(peek_message(message, top, true)); // still there after the look
    EXPECT_EQ(message.first, 1u);
    ASSERT_TRUE(peek_message(message, top, true)); // a child's message belongs to the tree
    EXPECT_EQ(message.window, child);
    // Message 2 is still queued, but it belongs to other, which is outside this tree; no_window
    // below reads from any window.
    EXPECT_FALSE(peek_message(message, top, true));
    ASSERT_TRUE(peek_message(message, no_window, true));
    EXPECT_EQ(message.first, 2u);

    // Left unread on purpose, so that destroying the window has a queued message to remove.
    ASSERT_TRUE(post_message(other, user_message, 4, 0));
    // Dispatching hands the given message straight to the window's procedure and returns its
    // result; the queued message 4 is not touched. The negative value checks that the sign
    // survives.
    EXPECT_EQ(dispatch_message({other, user_message, 5, -6}), 0);
    EXPECT_EQ(received().back(), (Received{other, user_message, 5, -6}));
    destroy_window(other); // takes its queued message with it
    EXPECT_FALSE(peek_message(message, no_window, true));
    EXPECT_FALSE(post_message(other, user_message, 0, 0));
    destroy_window(top);
}

TEST(WindowLayer, DestroyingAParentTakesItsChildrenAndHandlesAreNeverReused) {
    WindowHandle top = make_window(0, 0, 200, 100);
    WindowHandle child =
        create_window(test::test_class(), "child", style::child, 0, 0, 10, 10, top);
    int data = 0;
    set_user_data(child, &data);
    EXPECT_EQ(user_data(child), &data);
    EXPECT_EQ(parent_of(child), top);
    // Focus on the child also involves its top-level window, so destroying top has to clear both
    // the focus and the foreground window.
    set_focus(child);
    ASSERT_EQ(focus_window(), child);

    EXPECT_TRUE(destroy_window(top));
    EXPECT_FALSE(is_window(top));
    EXPECT_FALSE(is_window(child));
    // A dead handle is answered with null or no_window rather than the old data.
    EXPECT_EQ(user_data(child), nullptr);
    EXPECT_EQ(focus_window(), no_window);
    EXPECT_EQ(foreground_window(), no_window);
    EXPECT_FALSE(destroy_window(top));
    // The child had the highest handle so far, and a new window must get a higher one still, so an
    // old handle cannot come to mean a new window.
    EXPECT_GT(make_window(0, 0, 10, 10), child);

    // Creation fails with no_window both for an unregistered class and for a parent that has been
    // destroyed.
    EXPECT_EQ(create_window("no such class", "", 0, 0, 0, 1, 1, no_window), no_window);
    EXPECT_EQ(create_window(test::test_class(), "", style::child, 0, 0, 1, 1, top), no_window);
    shutdown();
}

TEST(WindowLayer, FocusBringsTheTopLevelWindowForwardWithActivationMessages) {
    WindowHandle a = make_window(0, 0, 100, 100);
    WindowHandle b = make_window(0, 0, 100, 100);
    WindowHandle c = create_window(test::test_class(), "c", style::child, 0, 0, 10, 10, b);
    drain();

    // set_focus returns the window that had the focus before, here none. Activation is sent before
    // the focus message.
    EXPECT_EQ(set_focus(a), no_window);
    EXPECT_EQ(received(), (std::vector<Received>{{a, msg::activate, activation::active, 0},
                                                 {a, msg::set_focus, no_window, 0}}));
    received().clear();
    // The focus reaches c in two steps. First a loses it and is deactivated, then b is activated
    // and takes the focus itself, with no previous window to name; only then does b pass it on to
    // c. Each activation message names the other window in its second parameter.
    EXPECT_EQ(set_focus(c), a);
    EXPECT_EQ(received(),
              (std::vector<Received>{{a, msg::kill_focus, 0, 0},
                                     {a, msg::activate, activation::inactive, int64_t(b)},
                                     {b, msg::activate, activation::active, int64_t(a)},
                                     {b, msg::set_focus, no_window, 0},
                                     {b, msg::kill_focus, c, 0},
                                     {c, msg::set_focus, b, 0}}));
    EXPECT_EQ(focus_window(), c);
    EXPECT_EQ(foreground_window(), b);
    // The result is no_window, not the current focus, when the handle is no window.
    EXPECT_EQ(set_focus(no_window + 999), no_window); // not a window: nothing changes
    EXPECT_EQ(focus_window(), c);
    shutdown();
}

TEST(WindowLayer, FramesFollowTheStyleAndGeometryChangesAreSent) {
    struct Case {
        uint32_t window_style;
        Rect frame;
    };
    Rect client{100, 100, 740, 580};
    // An overlapped window adds 8 on the left, right and bottom and 31 on top, which is 8 of edge
    // and 23 of caption. A popup_window adds 1 on each side, a thick frame without caption 8 on
    // each side, and a child none, even with a border.
    for (Case c : {Case{style::overlapped_window, {92, 69, 748, 588}},
                   Case{style::popup_window, {99, 99, 741, 581}},
                   Case{style::popup | style::thick_frame, {92, 92, 748, 588}},
                   Case{style::child | style::border, client}})
        EXPECT_EQ(adjust_window_rect(client, c.window_style), c.frame) << c.window_style;

    // The client origin (8, 31) puts the frame at (0, 0). The outer size is 640 + 16 = 656 by 480
    // + 31 + 8 = 519.
    WindowHandle h = make_window(8, 31, 640, 480);
    EXPECT_EQ(client_rect(h), (Rect{0, 0, 640, 480}));
    EXPECT_EQ(window_rect(h), (Rect{0, 0, 656, 519}));
    EXPECT_EQ(client_to_screen(h, {1, 2}), (Point{9, 33}));
    WindowHandle child = create_window(test::test_class(), "", style::child, 5, 6, 50, 40, h);
    // A child's position counts from its parent's client area: 1 + 5 + 8 = 14 and 1 + 6 + 31 = 38.
    EXPECT_EQ(client_to_screen(child, {1, 1}), (Point{14, 38}));
    drain();

    // set_window_pos takes the frame's position, but the move message reports the client origin:
    // 10 + 8 = 18 and 10 + 31 = 41. The size is unchanged, so no size message is sent.
    set_window_pos(h, 10, 10, 656, 519, 0);
    EXPECT_EQ(received(), (std::vector<Received>{{h, msg::move, 0, make_point_param(18, 41)}}));
    received().clear();
    // Repeating the same geometry sends nothing.
    set_window_pos(h, 10, 10, 656, 519, 0);
    EXPECT_TRUE(received().empty());
    // no_move makes the zero position ignored. The client size is 416 - 16 = 400 by 279 - 39 =
    // 240.
    set_window_pos(h, 0, 0, 416, 279, swp::no_move);
    EXPECT_EQ(received(), (std::vector<Received>{
                              {h, msg::size, size_restored, int64_t(make_word_pair(400, 240))}}));
    // The child moved along with its parent: 18 + 5 = 23 and 41 + 6 = 47.
    EXPECT_EQ(client_to_screen(child, {0, 0}), (Point{23, 47}));

    // A new style keeps the client area where it is.
    set_window_style(h, style::popup_window);
    // The client area is still 18..418 x 41..281, now with a frame of one pixel around it.
    EXPECT_EQ(window_rect(h), (Rect{17, 40, 419, 282}));
    shutdown();
}

TEST(WindowLayer, DefaultHandlingClosesDestroysAndHitTestsTheFrame) {
    WindowHandle h = make_window(100, 100, 200, 100);
    struct Hit {
        int32_t x, y;
        int64_t code;
    };
    // Frame: 92..308 x 69..208; caption rows 77..99; client 100..300 x 100..200.
    for (Hit c :
         {Hit{150, 150, hit::client}, Hit{93, 150, hit::left}, Hit{305, 150, hit::right},
          Hit{93, 70, hit::top_left}, Hit{305, 205, hit::bottom_right}, Hit{150, 205, hit::bottom},
          Hit{150, 90, hit::caption}, Hit{50, 50, hit::nowhere}})
        EXPECT_EQ(send_message(h, msg::nc_hit_test, 0, make_point_param(c.x, c.y)), c.code)
            << c.x << "," << c.y;
    // This frame is one pixel wide, so x = 99 lies on it. It answers with plain border, not with
    // the left edge code of the thick frame.
    WindowHandle popup = make_window(100, 100, 200, 100, style::popup_window);
    EXPECT_EQ(send_message(popup, msg::nc_hit_test, 0, make_point_param(99, 150)), hit::border);

    // The fourth argument is the Alt flag; it is the only difference between this message and the
    // next one, which closes the window.
    send_message(h, msg::sys_key_down, vk::f4, make_key_param(1, 0x3E, false, false, false, false));
    EXPECT_TRUE(is_window(h)); // F4 without Alt
    send_message(h, msg::sys_key_down, vk::f4, make_key_param(1, 0x3E, false, true, false, false));
    EXPECT_FALSE(is_window(h));
    // The default handling of close destroys the window before send_message returns.
    send_message(popup, msg::close, 0, 0);
    EXPECT_FALSE(is_window(popup));
}

TEST(WindowLayer, CursorCounterClippingAndPosition) {
    // show_cursor returns the counter after the change, so raising it and subtracting one gives
    // the value earlier tests left. The calls below balance out and end at that value again.
    int32_t start = show_cursor(true) - 1;
    EXPECT_EQ(show_cursor(false), start);
    EXPECT_EQ(show_cursor(false), start - 1);
    // The cursor shows while the counter is zero or more, so the expectation depends on where it
    // started.
    EXPECT_EQ(cursor_showing(), start - 1 >= 0);
    show_cursor(true);
    EXPECT_EQ(cursor_showing(), start >= 0);

    Rect area{10, 20, 110, 220}, read;
    clip_cursor(&area);
    ASSERT_TRUE(cursor_clip(read));
    EXPECT_EQ(read, area);
    // Null lifts the clipping, after which cursor_clip returns false.
    clip_cursor(nullptr);
    EXPECT_FALSE(cursor_clip(read));

    set_cursor_position(42, 24);
    EXPECT_EQ(cursor_position(), (Point{42, 24}));
    WindowHandle h = make_window(0, 0, 10, 10);
    set_class_cursor(h, load_arrow_cursor());
    set_cursor(no_cursor);
    // Default handling of set_cursor over the client area applies the class's cursor, replacing
    // the no_cursor chosen just before.
    send_message(h, msg::set_cursor, h, hit::client);
    EXPECT_EQ(current_cursor(), load_arrow_cursor());
    destroy_window(h);
}

TEST(WindowLayer, ColourCursorsAreFlippedToTopDownAndForgottenWhenDestroyed) {
    // 0xAARRGGBB little-endian, bottom row first.
    const uint8_t two_by_one[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x80};
    // Each pixel is stored as blue, green, red, alpha: the bytes 00 FF 00 80 read as 0x8000FF00.
    CursorHandle wide = create_color_cursor(2, 1, 0, 0, two_by_one);
    ASSERT_NE(wide, no_cursor);
    CursorImage image;
    ASSERT_TRUE(color_cursor_image(wide, image));
    EXPECT_EQ(
        std::vector<uint32_t>({image.width, image.height, image.hot_spot_x, image.hot_spot_y}),
        std::vector<uint32_t>({2, 1, 0, 0}));
    EXPECT_EQ(image.pixel(0, 0), 0xFFFF0000u); // opaque red
    EXPECT_EQ(image.pixel(1, 0), 0x8000FF00u); // half-transparent green

    // Stored bottom-up: the second stored row is the top one, where the hot spot (0, 0) lies.
    const uint8_t one_by_two[] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
    CursorHandle tall = create_color_cursor(1, 2, 0, 0, one_by_two);
    ASSERT_TRUE(color_cursor_image(tall, image));
    EXPECT_EQ(image.pixel(0, 0), 0x22222222u);
    EXPECT_EQ(image.pixel(0, 1), 0x11111111u);
    EXPECT_NE(tall, wide);

    set_cursor(tall);
    EXPECT_EQ(current_cursor(), tall);
    // Destroying the cursor in use also ends its use, leaving no_cursor.
    destroy_cursor(tall);
    EXPECT_FALSE(color_cursor_image(tall, image));
    EXPECT_EQ(current_cursor(), no_cursor);
    destroy_cursor(tall); // a second time, and handles that are no colour cursor, do nothing
    destroy_cursor(load_arrow_cursor());
    // The calls above must not have disturbed a cursor that is still alive.
    EXPECT_TRUE(color_cursor_image(wide, image));
    destroy_cursor(wide);

    // A zero side, a side above max_cursor_side and null pixels are each refused. The array holds
    // just two pixels, so the size has to be rejected before the pixels are read.
    EXPECT_EQ(create_color_cursor(0, 1, 0, 0, two_by_one), no_cursor);
    EXPECT_EQ(create_color_cursor(max_cursor_side + 1, 1, 0, 0, two_by_one), no_cursor);
    EXPECT_EQ(create_color_cursor(1, 1, 0, 0, nullptr), no_cursor);
}

TEST(WindowLayer, ClipboardKeepsUtf8Text) {
    // The text mixes one, two and three byte sequences, and must come back byte for byte.
    ASSERT_TRUE(set_clipboard_text("h\xC3\xA9llo \xE2\x9C\x93"));
    std::string text;
    ASSERT_TRUE(clipboard_text(text));
    EXPECT_EQ(text, "h\xC3\xA9llo \xE2\x9C\x93");
    EXPECT_FALSE(set_clipboard_text(nullptr));
}

TEST(WindowLayer, MessageBoxGoesToTheHookAndNeedsADisplay) {
    std::vector<std::string> boxes;
    // The hook receives the pointer registered with it, which is how a lambda without captures
    // reaches boxes.
    set_message_box_hook(
        [](void* user, const char* caption, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(caption) + "|" +
                                                                    text);
        },
        &boxes);
    EXPECT_TRUE(message_box(no_window, "Fatal Error!", "out of memory", MessageBoxKind::error));
    // The hook is removed while boxes is still alive, and the next call then takes the path to a
    // real display.
    set_message_box_hook(nullptr, nullptr);
    EXPECT_EQ(boxes, (std::vector<std::string>{"Fatal Error!|out of memory"}));
    // The dummy driver has no display to show a box on, and the call does not wait.
    EXPECT_FALSE(message_box(no_window, "Fatal Error!", "boom", MessageBoxKind::error));
}

TEST(WindowLayer, KeyboardHookAndAccessibilityKeysStayInTheLayer) {
    // The count is compared with its starting value, so hooks installed earlier do not matter. The
    // refused null hook must not be counted.
    uint32_t hooks = installed_keyboard_hooks();
    EXPECT_FALSE(install_keyboard_hook(nullptr));
    EXPECT_TRUE(install_keyboard_hook(
        [](int32_t, uint32_t, const KeyboardHookRecord&) -> int64_t { return 1; }));
    EXPECT_EQ(installed_keyboard_hooks(), hooks + 1);
    // The installed hook answers 1, so a result of 0 shows that its answer is not what the caller
    // gets.
    EXPECT_EQ(call_next_keyboard_hook(0, msg::key_down, {vk::tab, 0x0F, hook_flag_alt_down}), 0);

    // These settings are shared by the whole layer, so the original is kept and put back at the
    // end.
    AccessibilityKeys original = accessibility_keys();
    AccessibilityKeys changed = original;
    changed.sticky_flags = accessibility_feature_on;
    set_accessibility_keys(changed);
    EXPECT_EQ(accessibility_keys(), changed);
    set_accessibility_keys(original);
}

} // namespace
} // namespace korvalin::window
