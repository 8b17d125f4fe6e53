/*
 * Samples all 256 virtual keys on each poll and publishes each as 1 or 0; key-down messages are
 * used just for the editing keys' keystrokes.
 */
#include "input/win32_keyboard.h"

#include "platform/window/keyboard_state.h"

namespace korvalin {

Win32Keyboard::Win32Keyboard(Allocator& allocator) : KeyboardController(allocator) {
    build_keys(button_count, false);
}

void Win32Keyboard::poll(f32) {
    connected = 1;
    for (u32 key = 0; key < button_count; ++key)
        set_button(key, (window::async_key_state(key) & window::key_down_bit) ? 1.0f : 0.0f);
}

void Win32Keyboard::on_key_down(u32 virtual_key) {
    add_special_keystroke(virtual_key);
}

} // namespace korvalin
