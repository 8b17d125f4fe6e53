// A real SDL window under the dummy video driver: SDL's events become the layer's messages.
#include "platform/window/cursor.h"
#include "tests/platform_window/test_window_class.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::window {
namespace {

using test::Received;
using test::received;

// Finds SDL's id for a window by its title, because the tests hold only the layer's handle. The
// first match among ids 1 to 999 wins, so the title must be unique; 0, which SDL gives to no
// window, means none matched.
uint32_t native_id(const char* title) {
    for (uint32_t id = 1; id < 1000; ++id)
        if (SDL_Window* native = SDL_GetWindowFromID(id))
            if (std::strcmp(SDL_GetWindowTitle(native), title) == 0)
                return id;
    return 0;
}

// The window id stays 0, so a key event names no window; the test expects such events at the
// window that holds the focus.
SDL_Event key(uint32_t type, SDL_Scancode code, uint16_t mod) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.scancode = code;
    event.key.keysym.mod = mod;
    return event;
}

// The position is fixed at (10, 20), which the expected button messages repeat. SDL puts the click
// count in the event, so a double click is simply a press with clicks set to 2.
SDL_Event button(uint32_t window, uint8_t which, uint8_t clicks, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = window;
    event.button.button = which;
    event.button.clicks = clicks;
    event.button.x = 10;
    event.button.y = 20;
    return event;
}

TEST(SdlWindows, DummyDriverWindowTurnsEventsIntoMessages) {
    ASSERT_TRUE(native_windows()) << SDL_GetError();
    WindowHandle h = test::make_window(100, 100, 640, 480);
    // make_window titles each window "test", so this one needs a title of its own for native_id to
    // find it.
    set_title(h, "smoke window");
    show_window(h, ShowCommand::show);
    // The key and text events below carry no window id and reach h through the focus.
    set_focus(h);
    register_raw_mouse(h, true);
    uint32_t id = native_id("smoke window");
    ASSERT_NE(id, 0u);
    // Creating, showing and focusing the window cause messages too; they are dropped here so that
    // only the pushed events are compared.
    test::drain();

    std::vector<SDL_Event> events;
    events.push_back(key(SDL_KEYDOWN, SDL_SCANCODE_A, 0));
    // The Alt modifier turns the same kind of key press into sys_key_down, with the Alt flag set
    // in its parameter.
    events.push_back(key(SDL_KEYDOWN, SDL_SCANCODE_F4, KMOD_LALT));
    // The release of Alt itself has no modifier bit left, yet it is expected as sys_key_up with
    // the Alt flag set.
    events.push_back(key(SDL_KEYUP, SDL_SCANCODE_RALT, 0));
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    // Character messages carry UTF-16 units. C3 A9 is U+00E9 and gives one message; F0 9F 98 80 is
    // U+1F600 and gives two, the surrogates 0xD83D and 0xDE00.
    std::strcpy(text.text.text,
                "\xC3\xA9\xF0\x9F\x98\x80"); // e acute, then a code point past 0xFFFF
    events.push_back(text);
    events.push_back(button(id, SDL_BUTTON_LEFT, 1, true));
    events.push_back(button(id, SDL_BUTTON_LEFT, 2, true));
    events.push_back(button(id, SDL_BUTTON_X1, 1, false));
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = id;
    // One notch towards the user: -1 is expected as -120 in the upper half of the first parameter.
    wheel.wheel.y = -1;
    wheel.wheel.preciseY = -1.0f;
    events.push_back(wheel);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = id;
    motion.motion.x = 30;
    motion.motion.y = 40;
    // The relative motion differs from the position on purpose: mouse_move must carry (30, 40) and
    // the raw input message (3, -2), both from this one event.
    motion.motion.xrel = 3;
    motion.motion.yrel = -2;
    events.push_back(motion);
    SDL_Event resized{};
    resized.type = SDL_WINDOWEVENT;
    resized.window.windowID = id;
    resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resized.window.data1 = 800;
    resized.window.data2 = 600;
    events.push_back(resized);
    // The copy keeps the window id and event type; only the window event code changes.
    SDL_Event close = resized;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    events.push_back(close);
    // SDL_PushEvent returns 1 when the event is queued, 0 when a filter drops it and a negative
    // number on error, so a filtered event also stops the test.
    for (SDL_Event& event : events)
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();

    std::vector<Received> messages;
    Message message;
    while (peek_message(message, h, true))
        messages.push_back({message.window, message.id, message.first, message.second});
    // The size change is sent while the events are read, before the queued messages are taken.
    EXPECT_EQ(received(), (std::vector<Received>{
                              {h, msg::size, size_restored, int64_t(make_word_pair(800, 600))}}));
    // The order matters as well as the content: it follows the order of the pushes, and the raw
    // input message comes right after the mouse_move of the same event.
    std::vector<Received> expected = {
        {h, msg::key_down, 'A', make_key_param(1, 0x1E, false, false, false, false)},
        {h, msg::sys_key_down, vk::f4, make_key_param(1, 0x3E, false, true, false, false)},
        {h, msg::sys_key_up, vk::menu, make_key_param(1, 0x38, true, true, true, true)},
        {h, msg::character, 0xE9, 1},
        {h, msg::character, 0xD83D, 1},
        {h, msg::character, 0xDE00, 1},
        {h, msg::left_button_down, 0, make_point_param(10, 20)},
        {h, msg::left_button_double_click, 0, make_point_param(10, 20)},
        {h, msg::x_button_up, make_word_pair(0, x_button_1), make_point_param(10, 20)},
        {h, msg::mouse_wheel, make_word_pair(0, uint32_t(-120)), make_point_param(0, 0)},
        {h, msg::mouse_move, 0, make_point_param(30, 40)},
        {h, msg::input, raw_input_mouse, make_raw_motion_param(3, -2)},
        {h, msg::close, 0, 0}};
    // The dummy driver adds window events of its own (paint); only ours are compared.
    std::erase_if(messages, [](const Received& m) { return m.id == msg::paint; });
    // The wheel carries the cursor's screen position, which earlier tests may have moved.
    for (Received& m : messages)
        if (m.id == msg::mouse_wheel)
            m.second = make_point_param(0, 0);
    EXPECT_EQ(messages, expected);

    // The close message was taken from the queue but not dispatched, so the window still exists
    // here.
    destroy_window(h);
    EXPECT_EQ(SDL_GetWindowFromID(id), nullptr);
}

// The dummy driver makes no cursors: SDL's refusal leaves the layer's choice standing.
TEST(SdlWindows, AColourCursorIsShownWhereSdlCanMakeIt) {
    ASSERT_TRUE(native_windows()) << SDL_GetError();
    std::vector<uint8_t> pixels(4 * 4 * 4, 0xFF);
    // The hot spot lies outside the image: SDL is given its nearest pixel.
    CursorHandle cursor = create_color_cursor(4, 4, 9, 1, pixels.data());
    ASSERT_NE(cursor, no_cursor);
    set_cursor(cursor);
    EXPECT_EQ(current_cursor(), cursor);
    set_cursor(load_arrow_cursor());
    // Selecting the colour cursor again makes it the current one when it is destroyed, which must
    // leave no_cursor instead of a dead handle.
    set_cursor(cursor);
    destroy_cursor(cursor);
    EXPECT_EQ(current_cursor(), no_cursor);
}

} // namespace
} // namespace korvalin::window
