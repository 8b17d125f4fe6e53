// The two keyboards as the window's events and the key state drive them: edges, Alt, Shift and
// Control by side, the keypad's Enter, auto-repeat, focus resets, keystrokes and names.
#include "input/win32_keyboard.h"
#include "input/win32_message_keyboard.h"
#include "tests/input/input_fixture.h"
#include "tests/support/window_layer_environment.h"

namespace korvalin::test {
namespace {

// Virtual-key code 0x25 in decimal. The same number is the index of the key's button.
constexpr u32 left_arrow = 37;

// Copies the codes into a vector so that a test can compare the whole list, order and repeats
// included. The call fills in the count, so it has to come before the range is built.
std::vector<u32> keystrokes(const KeyboardController& keyboard) {
    u32 count = 0;
    const u32* codes = keyboard.keystrokes(count);
    return {codes, codes + count};
}

TEST(MessageKeyboard, HeldArrowPressesOnceRepeatsItsKeystrokeAndReleasesOnce) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    // The arguments are the virtual key, the scan code, the extended flag and, where given, the
    // auto-repeat flag.
    input.key_down(left_arrow, 0x4B, true);
    input.frame();
    EXPECT_TRUE(keyboard.is_pressed(left_arrow));
    EXPECT_EQ(keyboard.button_values[left_arrow], 1.0f);
    // Keystroke codes are a numbering of their own: the left arrow is keystroke 1 but button 37.
    EXPECT_EQ(keystrokes(keyboard), std::vector<u32>{1});

    // Two repeats within one frame give two keystrokes but no new edge. The list holds this
    // frame's keystrokes only, so it is {1, 1} and not three entries.
    input.key_down(left_arrow, 0x4B, true, true);
    input.key_down(left_arrow, 0x4B, true, true);
    input.frame();
    EXPECT_FALSE(keyboard.is_pressed(left_arrow));
    EXPECT_EQ(keyboard.button_values[left_arrow], 1.0f);
    EXPECT_EQ(keystrokes(keyboard), (std::vector<u32>{1, 1}));

    input.key_up(left_arrow, 0x4B, true);
    input.frame();
    EXPECT_TRUE(keyboard.is_released(left_arrow));
    EXPECT_EQ(keyboard.button_values[left_arrow], 0.0f);
    // The release sets the entry to 0 and does not remove it. An absent entry would make get()
    // return null, as the Shift scan code test shows.
    EXPECT_EQ(*keyboard.scan_code_values.get(0x4B), 0.0f);
}

TEST(MessageKeyboard, KeysGetTheirOwnButtonsBySideAndByExtendedFlag) {
    const struct {
        const char* name;
        u32 virtual_key;
        u8 scan_code;
        bool extended;
        // 0 means that the message alone tells the key: Alt and Enter are told apart by the
        // extended flag.
        u32 sided_key; // held in the key state, for Shift and Control
        // 256 lies one past the range of virtual-key codes, so the keypad's Enter has a button
        // that no code can collide with, while the main Enter stays at 13.
        u32 button;
    } cases[] = {
        {"left alt", 18, 0x38, false, 0, 164},       {"right alt", 18, 0x38, true, 0, 165},
        {"keypad enter", 13, 0x1C, true, 0, 256},    {"enter", 13, 0x1C, false, 0, 13},
        {"right shift", 16, 0x36, false, 161, 161},  {"right control", 17, 0x1D, true, 163, 163},
        {"left control", 17, 0x1D, false, 162, 162},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture input;
        Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
        // Set before both the message and the frame, so the sided key already reads as held when
        // the generic code 16 or 17 is resolved to 161, 162 or 163.
        if (c.sided_key)
            window::set_key_down(c.sided_key, true);
        input.key_down(c.virtual_key, c.scan_code, c.extended);
        input.frame();
        EXPECT_TRUE(keyboard.is_pressed(c.button));
        EXPECT_EQ(keyboard.button_values[c.button], 1.0f);
        // The generic Shift, Control and Alt never get a value.
        for (u32 generic : {16u, 17u, 18u})
            EXPECT_EQ(keyboard.button_values[generic], 0.0f);
        // The key state has to change with the release as well: a Shift or Control that still read
        // as held would contradict the key-up message that follows.
        if (c.sided_key)
            window::set_key_down(c.sided_key, false);
        input.key_up(c.virtual_key, c.scan_code, c.extended);
        input.frame();
        EXPECT_TRUE(keyboard.is_released(c.button));
    }
}

TEST(MessageKeyboard, ShiftScanCodesAreTheKeysOwn) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    window::set_key_down(160, true);
    // 0x99 is deliberately not the scan code of a Shift key. The value must land on 42, left
    // Shift's own code, and no entry for 0x99 may appear, so the code in the message is not used
    // for Shift.
    input.key_down(16, 0x99);
    input.frame();
    EXPECT_EQ(*keyboard.scan_code_values.get(42), 1.0f);
    EXPECT_EQ(keyboard.scan_code_values.get(0x99), nullptr);
}

TEST(MessageKeyboard, ShiftReleasedWhileAnotherWindowHadTheFocusIsReleasedAtTheNextPoll) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    window::set_key_down(160, true);
    input.key_down(16, 42);
    input.frame();
    EXPECT_EQ(keyboard.button_values[160], 1.0f);
    InputManager::reset_all(&input.manager, false); // focus leaves
    window::set_key_down(160, false);               // the release goes elsewhere
    input.frame();
    // No key-up message was sent. The edge can only come from the poll, which finds the key state
    // up while left_shift_down still says down; the reset must therefore keep that flag, or the
    // release would be lost.
    EXPECT_TRUE(keyboard.is_released(160));
    EXPECT_EQ(keyboard.left_shift_down, 0);
}

TEST(MessageKeyboard, AltRepeatsAreDroppedAndADownAfterReleaseCountsAgain) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    input.key_down(18, 0x38);
    // The first down and its repeat fall into the same frame, and the repeat in the next frame
    // stands alone. Neither may add an edge: Alt is pressed in the first frame only.
    input.key_down(18, 0x38, false, true);
    input.frame();
    EXPECT_TRUE(keyboard.is_pressed(164));
    input.key_down(18, 0x38, false, true);
    input.frame();
    EXPECT_FALSE(keyboard.is_pressed(164));
    input.key_up(18, 0x38);
    input.frame();
    EXPECT_TRUE(keyboard.is_released(164));
    // The remembered state falls back to 0 with the release, so Alt no longer counts as held.
    EXPECT_EQ(keyboard.left_alt_down, 0);
}

TEST(MessageKeyboard, KeyPressedAndReleasedInOneFrameShowsBothEdgesAndEndsUp) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    input.key_down('A', 0x1E);
    input.key_up('A', 0x1E);
    input.frame();
    // Edges are collected over the whole frame, but the value is what the last event left: 1, then
    // 0. Code that looks only at the value would miss such a short tap.
    EXPECT_TRUE(keyboard.is_pressed('A') && keyboard.is_released('A'));
    EXPECT_EQ(keyboard.button_values['A'], 0.0f);
}

TEST(MessageKeyboard, ResetKeepsTheModifierFlagsAndTheQueuedEvents) {
    InputFixture input;
    Win32MessageKeyboard& keyboard = *input.manager.message_keyboard;
    window::set_key_down(163, true);
    input.key_down(17, 0x1D, true);
    input.key_down('B', 0x30);
    // The reset falls between the messages and the poll. The queued downs survive it, so both
    // presses still show up in the next frame.
    InputManager::reset_all(&input.manager);
    input.frame();
    EXPECT_TRUE(keyboard.is_pressed('B'));
    EXPECT_TRUE(keyboard.is_pressed(163));

    // A key held through the reset reads 0 until it is pressed again; Control still matches
    // its remembered state, so no event arises either.
    InputManager::reset_all(&input.manager);
    input.key_down('B', 0x30, false, true);
    input.key_down(17, 0x1D, true, true);
    input.frame();
    EXPECT_EQ(keyboard.button_values['B'], 0.0f);
    EXPECT_EQ(keyboard.button_values[163], 0.0f);
    // Flag and value disagree here on purpose: the reset cleared the value to 0 but left the flag
    // at 1.
    EXPECT_EQ(keyboard.right_control_down, 1);
}

TEST(MessageKeyboard, KeysBeyondTheTableAreNotKeys) {
    InputFixture input;
    // Both codes lie outside the 257 buttons, 0 to 256: 300 by a little, 0xFFFFFFFF as the largest
    // u32 there is.
    input.key_down(300, 0x10);
    input.key_up(0xFFFFFFFF, 0x10);
    input.frame();
    EXPECT_TRUE(input.manager.message_keyboard->key_events.empty());
}

TEST(KeystateKeyboard, ReadsTheKeyStateEveryPoll) {
    InputFixture input("keyboard = \"keystate\"");
    // The setting decides which of the two keyboards exists. The test stops here if the message
    // keyboard was built after all, before it uses the other pointer.
    ASSERT_EQ(input.manager.message_keyboard, nullptr);
    Win32Keyboard& keyboard = *input.manager.keystate_keyboard;
    window::set_key_down('C', true);
    window::set_key_down(13, true); // either Enter: the state does not tell them apart
    input.frame();
    EXPECT_TRUE(keyboard.is_pressed('C'));
    EXPECT_EQ(keyboard.button_values[13], 1.0f);
    // The key state is read by virtual key and knows no scan codes, so this table stays empty.
    EXPECT_TRUE(keyboard.scan_code_values.empty());

    // Held through a reset: down again at the next poll, with a new edge.
    InputManager::reset_all(&input.manager, true);
    EXPECT_EQ(keyboard.button_values['C'], 0.0f);
    input.frame();
    EXPECT_TRUE(keyboard.is_pressed('C'));
    EXPECT_EQ(keyboard.button_values['C'], 1.0f);

    window::set_key_down('C', false);
    input.frame();
    EXPECT_TRUE(keyboard.is_released('C'));
}

TEST(KeystateKeyboard, TakesKeystrokesButNoKeyMessages) {
    InputFixture input("keyboard = \"keystate\"");
    Win32Keyboard& keyboard = *input.manager.keystate_keyboard;
    InputManager::on_keystroke(&input.manager, 0xE9);
    input.key_down(112, 0x3B); // F1
    input.key_down('D', 0x20);
    input.key_up('D', 0x20);
    input.frame();
    // Keystrokes keep their order of arrival: 0xE9 passes through unchanged and F1 becomes 14. D
    // adds none, and its button stays at 0 because the key state never showed it held.
    EXPECT_EQ(keystrokes(keyboard), (std::vector<u32>{0xE9, 14}));
    EXPECT_EQ(keyboard.button_values['D'], 0.0f);
}

TEST(Keyboards, NamesAndDisplayNames) {
    InputFixture message;
    InputFixture keystate("keyboard = \"keystate\"");
    const InputController& m = *message.manager.keyboard;
    const InputController& k = *keystate.manager.keyboard;
    // Names are looked up by hash, so spelling and case must match exactly: "a" is found and "A"
    // is not. The two keyboards name some keys differently, so a name that works on one can give
    // no_index on the other.
    const struct {
        const char* name;
        u32 message_index;
        u32 keystate_index;
    } cases[] = {
        {"left", left_arrow, InputController::no_index},
        {"arrow left", InputController::no_index, left_arrow},
        {"shift", InputController::no_index, 16},
        {"numpad enter", 256, InputController::no_index},
        {"scroll lock", 145, InputController::no_index},
        {"scrol lock", InputController::no_index, 145},
        {"a", 'A', 'A'},
        {"oem_8 (\xA7 !)", 223, 223},
        {"A", InputController::no_index, InputController::no_index},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.button_index(IdHash32(c.name)), c.message_index) << c.name;
        EXPECT_EQ(k.button_index(IdHash32(c.name)), c.keystate_index) << c.name;
    }
    EXPECT_EQ(m.button_names.size(), 257u);
    // The sizes fit one bit per button in 32-bit words: 257 buttons need nine words, 256 need just
    // eight.
    EXPECT_EQ(m.pressed.size(), 9u);
    EXPECT_EQ(k.pressed.size(), 8u);

    // A letter shows its character, a key without one the layout's name of the key.
    EXPECT_EQ(m.button_locale_names['A'], "A");
    EXPECT_EQ(m.button_locale_names[left_arrow], "Left");
    EXPECT_EQ(m.button_locale_names[100], "Keypad 4");
    EXPECT_EQ(k.button_locale_names[160], "Left Shift");
    EXPECT_EQ(k.button_locale_names[7], "");
}

} // namespace
} // namespace korvalin::test
