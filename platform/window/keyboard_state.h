// Stands in for the Win32 keyboard queries: the state of each virtual key (asynchronous, and as
// of the messages taken from the queue), the keyboard layout's mapping of a virtual key to its
// character or scan code, and the name of a key.
//
// The state comes from the layer's key table, which follows SDL's key and mouse-button events as
// they become messages: the asynchronous state changes when the event is read, the message state
// when its message is taken from the queue. Shift, Control and Alt are kept per side (160 to 165);
// their generic keys (16, 17, 18) read down while either side is. Characters follow SDL's
// current layout; scan codes and names come from the layer's own key table and SDL's key names.
// A test sets keys with set_key_down. Main thread only; nothing fails: an unknown key reads up,
// maps to 0 and has an empty name.
#pragma once

#include "platform/window/messages.h"

namespace korvalin::window {

// The bit of a key state that is set while the key is down.
constexpr uint16_t key_down_bit = 0x8000;

// The key's state now, as the device reported it.
uint16_t async_key_state(uint32_t virtual_key);
// The key's state as of the last key or mouse-button message taken from the queue.
uint16_t key_state(uint32_t virtual_key);

namespace map_type {
constexpr uint32_t virtual_key_to_scan_code = 0;
constexpr uint32_t virtual_key_to_char = 2;
} // namespace map_type

// virtual_key_to_char: the unshifted character of the key, letters in upper case as the
// platform gives them, 0 for a key without one. virtual_key_to_scan_code: the key's scan code
// without its extended bit. Any other type gives 0.
uint32_t map_virtual_key(uint32_t code, uint32_t type);

// The name of the key whose scan code is in bits 16 to 23 of key_param and whose extended flag is
// bit 24, as UTF-8 in buffer (NUL-terminated, cut to capacity). Returns the bytes written, without
// the NUL; 0 when the key has no name.
uint32_t key_name_text(int64_t key_param, char* buffer, uint32_t capacity);

// Sets a key down or up in both tables, as if its message had been taken.
void set_key_down(uint32_t virtual_key, bool down);

} // namespace korvalin::window
