// Win32MessageKeyboard: the keyboard built from the window's key messages. Messages are queued
// as they arrive and applied in order by the next poll, so a key pressed and released between two
// frames shows both edges. Keys are its buttons by virtual key, with Alt, Shift and Control per
// side (160 to 165) and the keypad's Enter as button 256. Shift and Control are read from the
// key state (the messages do not tell the sides apart) and read again by every poll while held,
// so a release that happened while another window had the focus still arrives.
//
// Created by the input manager by default; main thread only. The window's auto-repeats give
// keystrokes of the editing keys but no key events.
#pragma once

#include "input/keyboard_controller.h"

namespace korvalin {

struct KeyEvent {
    u32 button;
    u32 scan_code;
    u8 down;
};

class Win32MessageKeyboard final : public KeyboardController {
public:
    static constexpr u32 button_count = 257;
    static constexpr u32 keypad_enter = 256;

    explicit Win32MessageKeyboard(Allocator& allocator);

    void poll(f32 dt) override;
    // A key-down message; the repeat count is not used.
    void on_key_down(u32 virtual_key, u16 repeat_count, u32 scan_code, bool extended,
                     bool previously_down);
    void on_key_up(u32 virtual_key, u32 scan_code, bool extended);

    Array<KeyEvent> key_events; // since the last poll, in order
    // The Shift and Control states as last read from the key state, and the Alt states.
    u8 left_shift_down = 0;
    u8 right_shift_down = 0;
    u8 left_control_down = 0;
    u8 right_control_down = 0;
    u8 left_alt_down = 0;
    u8 right_alt_down = 0;

private:
    // Queues an event when the key state of button differs from flag, and takes it into flag.
    void check_modifier(u32 button, u32 scan_code, u8& flag);
    // Both sides of Shift (16) or Control (17); false for any other key.
    bool check_modifiers(u32 virtual_key);
    void queue(u32 button, u32 scan_code, bool down);
};

} // namespace korvalin
