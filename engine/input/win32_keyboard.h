// Win32Keyboard: the keyboard that samples the state of every key each frame instead of
// following the window's key messages, so a key held through a focus change reads down again at
// the next poll. Keys are its buttons by virtual key (0 to 255); the keypad's Enter is the main
// Enter here. Keystrokes come from the window's characters and its editing keys.
//
// Created by the input manager when the settings ask for "keystate"; main thread only.
#pragma once

#include "input/keyboard_controller.h"

namespace korvalin {

class Win32Keyboard final : public KeyboardController {
public:
    static constexpr u32 button_count = 256;

    explicit Win32Keyboard(Allocator& allocator);

    // Every key's asynchronous state, written through the down threshold.
    void poll(f32 dt) override;
    // Only the editing keys' keystrokes; the key state is the poll's.
    void on_key_down(u32 virtual_key);
};

} // namespace korvalin
