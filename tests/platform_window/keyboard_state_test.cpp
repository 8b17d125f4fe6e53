// The key table behind the keyboard queries: the message state moves as messages are taken, the
// asynchronous one as SDL's events are read; the layout's characters, scan codes and key names.
#include "platform/window/keyboard_state.h"
#include "tests/platform_window/test_window_class.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

namespace korvalin::window {
namespace {

bool down(uint16_t state) {
    return (state & key_down_bit) != 0;
}

SDL_Event key(uint32_t type, SDL_Scancode code) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.scancode = code;
    return event;
}

TEST(KeyboardState, MessageStateMovesAsMessagesAreTakenAsyncStateAsEventsAreRead) {
    ASSERT_TRUE(native_windows()) << SDL_GetError();
    WindowHandle h = test::make_window(0, 0, 200, 100);
    show_window(h, ShowCommand::show);
    set_focus(h);
    test::drain();

    // A Shift tapped within one batch, then the right Control and the left button held.
    SDL_Event events[] = {key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT),
                          key(SDL_KEYUP, SDL_SCANCODE_LSHIFT), key(SDL_KEYDOWN, SDL_SCANCODE_RCTRL),
                          SDL_Event{}};
    events[3].type = SDL_MOUSEBUTTONDOWN; // window 0: outside every window
    events[3].button.button = SDL_BUTTON_LEFT;
    for (SDL_Event& event : events)
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();

    Message message;
    ASSERT_TRUE(peek_message(message, h, false)); // reads the events, takes nothing
    EXPECT_FALSE(down(async_key_state(vk::left_shift)));
    EXPECT_TRUE(down(async_key_state(vk::right_control)));
    EXPECT_TRUE(down(async_key_state(vk::control)));
    EXPECT_FALSE(down(key_state(vk::right_control)));

    // The Shift tap shows in the message state, one message at a time.
    ASSERT_TRUE(peek_message(message, h, true));
    EXPECT_EQ(message.first, vk::shift);
    EXPECT_TRUE(down(key_state(vk::left_shift)));
    EXPECT_TRUE(down(key_state(vk::shift)));
    EXPECT_FALSE(down(key_state(vk::right_shift)));
    ASSERT_TRUE(peek_message(message, h, true));
    EXPECT_FALSE(down(key_state(vk::shift)));
    ASSERT_TRUE(peek_message(message, h, true));
    EXPECT_TRUE(down(key_state(vk::right_control)));
    EXPECT_TRUE(down(key_state(vk::control)));
    EXPECT_FALSE(down(key_state(vk::left_control)));
    test::drain();

    // A button pressed outside every window has no message, but is down all the same.
    EXPECT_TRUE(down(async_key_state(vk::left_button)));
    EXPECT_TRUE(down(key_state(vk::left_button)));

    // Keys released: a test sets the table directly.
    set_key_down(vk::right_control, false);
    set_key_down(vk::left_button, false);
    EXPECT_FALSE(down(key_state(vk::control)));
    EXPECT_FALSE(down(async_key_state(vk::left_button)));
    destroy_window(h);
}

TEST(KeyboardState, VirtualKeysMapToTheLayoutsCharactersAndScanCodes) {
    ASSERT_TRUE(native_windows()) << SDL_GetError();
    const struct {
        uint32_t virtual_key;
        uint32_t character; // SDL's default layout
        uint32_t scan_code;
    } cases[] = {
        {'A', 'A', 0x1E},     {'7', '7', 0x08},
        {0xBA, ';', 0x27},    {vk::space, ' ', 0x39},
        {0x25, 0, 0x4B},      {0x2E, 0, 0x53},
        {0x64, 0, 0x4B},      {vk::left_shift, 0, 0x2A},
        {vk::shift, 0, 0x2A}, {vk::right_menu, 0, 0x38},
        {0xFF, 0, 0},         {256, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.virtual_key);
        EXPECT_EQ(map_virtual_key(c.virtual_key, map_type::virtual_key_to_char), c.character);
        EXPECT_EQ(map_virtual_key(c.virtual_key, map_type::virtual_key_to_scan_code), c.scan_code);
    }
    EXPECT_EQ(map_virtual_key('A', 1), 0u);
}

TEST(KeyboardState, ScanCodesNameTheirKeysTheExtendedBitTellingTwinsApart) {
    const struct {
        uint32_t scan_code;
        bool extended;
        const char* name;
    } cases[] = {
        {0x4B, true, "Left"},
        {0x4B, false, "Keypad 4"},
        {0x1C, true, "Keypad Enter"},
        {0x2A, false, "Left Shift"},
        {0x1D, false, "Left Ctrl"},
        // A key that has only an extended code is found without its bit too.
        {0x5B, false, "Left GUI"},
        {0x00, false, ""},
    };
    for (const auto& c : cases) {
        char buffer[32];
        uint32_t length = key_name_text(
            make_key_param(0, c.scan_code, c.extended, false, false, false), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), c.name) << c.scan_code;
        EXPECT_EQ(length, std::string(c.name).size());
    }
    char small[5];
    EXPECT_EQ(key_name_text(make_key_param(0, 0x2A, false, false, false, false), small, 5), 4u);
    EXPECT_EQ(std::string(small), "Left");
}

} // namespace
} // namespace korvalin::window
