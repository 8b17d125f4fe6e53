// The layer's key table: which virtual key, scan code and extended flag each SDL key stands for,
// and which key of the key-state table it moves. Not part of the layer's API.
#pragma once

#include <cstdint>

namespace korvalin::window::detail {

struct KeyCode {
    int32_t sdl_scancode = 0;
    uint32_t virtual_key = 0; // 0: a key the layer does not pass on
    uint32_t scan_code = 0;
    bool extended = false;
    // The key-state entry: the sided key for Shift, Control and Alt (160 to 165), else the
    // virtual key itself.
    uint32_t state_key = 0;
};

KeyCode key_code(int32_t sdl_scancode);
// The first key whose virtual key or state key is virtual_key; a code with virtual_key 0 when
// none is.
KeyCode key_code_of_virtual_key(uint32_t virtual_key);
// The key with that scan code and extended flag, else the one with that scan code and the other
// flag (the desktop names a key without its extended bit after the plain key of that code).
KeyCode key_code_of_scan_code(uint32_t scan_code, bool extended);

} // namespace korvalin::window::detail
