/*
 * Codes gather in one fixed array and are handed over whole by update, so a code added after an
 * update is seen only after the next one. Both arrays are packed from the front, which lets a 0
 * end them without a stored count.
 */
#include "input/keyboard_controller.h"

#include "input/key_names.h"

#include <cstring>

namespace korvalin {

KeyboardController::KeyboardController(Allocator& allocator) : InputController(allocator) {
    std::memset(pending_keystrokes, 0, sizeof pending_keystrokes);
    std::memset(published_keystrokes, 0, sizeof published_keystrokes);
}

void KeyboardController::update(f32 dt) {
    InputController::update(dt);
    std::memcpy(published_keystrokes, pending_keystrokes, sizeof published_keystrokes);
    std::memset(pending_keystrokes, 0, sizeof pending_keystrokes);
}

void KeyboardController::add_keystroke(u32 code) {
    if (code == 0)
        return;
    for (u32& slot : pending_keystrokes) {
        if (slot == 0) {
            slot = code;
            return;
        }
    }
}

void KeyboardController::build_keys(u32 count, bool message_names) {
    type = "win32_keyboard";
    name = device_name;
    category = u32(ControllerCategory::keyboard);
    set_button_count(count);
    // The loops below index the button arrays up to count, so naming goes no further on a
    // controller that is not complete.
    if (!complete)
        return;
    for (const KeyName& key : key_name_table) {
        const char* key_name = message_names ? key.message_name : key.keystate_name;
        // A count of 256 leaves out the table's key 256, the keypad Enter; 257 takes it in.
        if (key_name && key.virtual_key < count)
            set_button_name(key.virtual_key, key_name);
    }
    for (u32 key = 0; key < count; ++key)
        button_locale_names[key] = key_display_name(key, *allocator);
}

void KeyboardController::add_special_keystroke(u32 virtual_key) {
    for (const SpecialKey& key : special_key_table)
        if (key.virtual_key == virtual_key)
            add_keystroke(key.code);
}

const u32* KeyboardController::keystrokes(u32& count) const {
    count = 0;
    // The bound ends the count when all ten slots are full and no 0 follows.
    while (count < max_keystrokes && published_keystrokes[count] != 0)
        ++count;
    return published_keystrokes;
}

} // namespace korvalin
