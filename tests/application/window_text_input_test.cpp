// The desktop's input method through SDL's text events (dummy driver) into a window's store.
#include "application/win32/window.h"
#include "tests/support/doubles/fake_input_method.h"
#include "tests/support/doubles/window_event_recorder.h"
#include "tests/support/test_allocator.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

using Lines = std::vector<std::string>;

void push_text(u32 type, const char* text) {
    SDL_Event event{};
    event.type = type;
    if (type == SDL_TEXTEDITING)
        std::strcpy(event.edit.text, text);
    else
        std::strcpy(event.text.text, text);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

std::u16string pop(Window& target) {
    window::TextView result;
    EXPECT_TRUE(target.pop_ime_result(result));
    return test::utf16_text(result);
}

TEST(WindowTextInput, TheDesktopInputMethodComposesInTheWindowsStore) {
    ASSERT_TRUE(window::native_windows());
    window::install_input_method_framework(nullptr);
    test::TestAllocator allocator;
    Window main(allocator, true, true, false);
    main.create("text input", 100, 100, 320, 200, 0);
    main.pump_messages();
    test::WindowEventRecorder events(main);

    // IME input off: composing text is ignored and committed text arrives as characters.
    push_text(SDL_TEXTEDITING, "ka");
    push_text(SDL_TEXTINPUT, "x");
    main.pump_messages();
    EXPECT_FALSE(main.is_ime_composing());
    EXPECT_EQ(events.take(), (Lines{"char 120"}));

    main.set_ime_enabled(true);
    push_text(SDL_TEXTEDITING, "k");
    push_text(SDL_TEXTEDITING, "ka");
    main.pump_messages();
    EXPECT_TRUE(main.is_ime_composing());
    EXPECT_EQ(test::utf16_text(main.ime_string(ImeTextStore::composition_string)), u"ka");
    push_text(SDL_TEXTINPUT, "\xE3\x81\x8B");
    push_text(SDL_TEXTINPUT, "y"); // outside a composition: a character
    main.pump_messages();
    EXPECT_FALSE(main.is_ime_composing());
    EXPECT_EQ(pop(main), u"\u304B");
    EXPECT_EQ(events.take(), (Lines{"char 121"}));

    // Emptied and committed in one batch: the commit counts. Emptied only: cancelled.
    push_text(SDL_TEXTEDITING, "ab");
    push_text(SDL_TEXTEDITING, "");
    push_text(SDL_TEXTINPUT, "AB");
    push_text(SDL_TEXTEDITING, "cd");
    push_text(SDL_TEXTEDITING, "");
    main.pump_messages();
    EXPECT_FALSE(main.is_ime_composing());
    EXPECT_EQ(pop(main), u"AB");
    EXPECT_EQ(pop(main), u"");

    // Switching IME input off completes the running composition.
    push_text(SDL_TEXTEDITING, "zz");
    main.pump_messages();
    main.set_ime_enabled(false);
    EXPECT_FALSE(main.is_ime_composing());
    EXPECT_EQ(pop(main), u"zz");
    EXPECT_FALSE(main.has_ime_result());
    EXPECT_TRUE(events.take().empty());
}

} // namespace
} // namespace korvalin
