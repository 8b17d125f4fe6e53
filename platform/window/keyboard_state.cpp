/*
 * Keeps two tables of key states and answers the keyboard queries from them, from the key table
 * and from SDL. A key change enters through post_input_message, which updates the asynchronous
 * table at once and queues the change with its message; take_key_change applies it to the message
 * table later. Both tables live in the shared layer state and are used without a lock, so calls
 * must stay on one thread.
 */
#include "platform/window/keyboard_state.h"

#include "platform/window/key_codes.h"
#include "platform/window/layer_state.h"

#include <SDL.h>

#include <cstring>

namespace korvalin::window {

namespace detail {

void set_key_state(uint32_t key, bool down) {
    if (key >= 256)
        return;
    state().async_keys[key] = down;
    state().keys[key] = down;
}

void post_input_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second,
                        uint32_t key, bool down) {
    LayerState& layer = state();
    // Such a message is queued without a key change. The check also keeps the index below in range
    // and the narrowing to uint16_t lossless.
    if (key == 0 || key >= 256) {
        post_message(window, id, first, second);
        return;
    }
    layer.async_keys[key] = down;
    // No message will be taken for a missing window, so a release waiting for one would leave the
    // key down in key_state.
    if (!find(window)) {
        layer.keys[key] = down;
        return;
    }
    layer.queue.push_back({{window, id, first, second}, uint16_t(key), down});
}

// Indexes without a range check, relying on post_input_message to queue only keys below 256.
void take_key_change(const QueuedMessage& queued) {
    if (queued.key != 0)
        state().keys[queued.key] = queued.down;
}

} // namespace detail

namespace {

// A generic modifier reads down while either of its sided keys is.
uint16_t read(const std::array<bool, 256>& keys, uint32_t virtual_key) {
    if (virtual_key >= 256)
        return 0;
    // The generic entry counts as well: after set_key_down(0x10, true) Shift reads down while 0xA0
    // and 0xA1 still read up.
    bool down = keys[virtual_key];
    if (virtual_key == vk::shift)
        down = down || keys[vk::left_shift] || keys[vk::right_shift];
    else if (virtual_key == vk::control)
        down = down || keys[vk::left_control] || keys[vk::right_control];
    else if (virtual_key == vk::menu)
        down = down || keys[vk::left_menu] || keys[vk::right_menu];
    return down ? key_down_bit : 0;
}

} // namespace

uint16_t async_key_state(uint32_t virtual_key) {
    return read(detail::state().async_keys, virtual_key);
}

uint16_t key_state(uint32_t virtual_key) {
    return read(detail::state().keys, virtual_key);
}

// A generic modifier answers for its left key: 0x10 gives scan code 0x2A, while 0xA1 gives right
// Shift's 0x36.
uint32_t map_virtual_key(uint32_t code, uint32_t type) {
    detail::KeyCode key = detail::key_code_of_virtual_key(code);
    if (key.virtual_key == 0)
        return 0;
    if (type == map_type::virtual_key_to_scan_code)
        return key.scan_code;
    if (type != map_type::virtual_key_to_char)
        return 0;
    // The layout lives with SDL video; without it no key has a character.
    detail::video();
    SDL_Keycode character = SDL_GetKeyFromScancode(SDL_Scancode(key.sdl_scancode));
    // Keys without a character (keypad, navigation) carry SDL's scancode mask; Delete is a
    // control character that the platform does not give.
    if ((character & SDLK_SCANCODE_MASK) || character == SDLK_DELETE || character < 0)
        return 0;
    if (character >= 'a' && character <= 'z')
        return uint32_t(character - 'a' + 'A');
    return uint32_t(character);
}

uint32_t key_name_text(int64_t key_param, char* buffer, uint32_t capacity) {
    if (!buffer || capacity == 0)
        return 0;
    // Cleared before the lookup, so a key without a row leaves an empty string.
    buffer[0] = 0;
    detail::KeyCode key =
        detail::key_code_of_scan_code(key_scan_code(key_param), key_extended(key_param));
    if (key.virtual_key == 0)
        return 0;
    const char* name = SDL_GetScancodeName(SDL_Scancode(key.sdl_scancode));
    uint32_t length = uint32_t(std::strlen(name));
    // Keeps one byte for the NUL: "Space" with capacity 4 becomes "Spa" and returns 3.
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(buffer, name, length);
    buffer[length] = 0;
    return length;
}

void set_key_down(uint32_t virtual_key, bool down) {
    detail::set_key_state(virtual_key, down);
}

} // namespace korvalin::window
