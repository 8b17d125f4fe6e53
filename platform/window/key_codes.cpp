/*
 * Builds one fixed table of keys at compile time and answers three lookups over it: by SDL
 * scancode, by virtual key and by scan code. build_rows fills the rows, code_of turns a row into
 * the KeyCode that callers get, and each lookup walks the rows from the front. Nothing changes
 * after compilation, so the lookups share no mutable state and need no set-up call. A search that
 * matches no row returns a default KeyCode, recognised by its virtual_key of 0.
 */
#include "platform/window/key_codes.h"

#include "platform/window/messages.h"

#include <SDL.h>

#include <array>

namespace korvalin::window::detail {

namespace {

struct KeyRow {
    SDL_Scancode sdl;
    uint8_t virtual_key;
    uint8_t scan_code;
    bool extended;
    uint8_t state_key; // 0: the virtual key
};

// Letters, digits, F1 to F10 and the keypad digits come in runs; the rest one by one. Order
// matters where two keys share a virtual key: the first one answers a lookup by virtual key.
constexpr auto build_rows() {
    // The size is the 26 letters, 10 digits, 10 function keys and 9 keypad digits of the loops
    // plus the 50 rows of single. A new row needs a larger size here: too small a size stops the
    // compile at the out-of-range write, too large a one fails the static_assert below.
    std::array<KeyRow, 105> rows{};
    uint32_t n = 0;
    // Indexed by letter from A, because scan codes follow the keyboard's rows and not the
    // alphabet: C is i = 2 and takes 0x2E.
    constexpr uint8_t letter_scans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                          0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                          0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (uint32_t i = 0; i < 26; ++i)
        rows[n++] = {SDL_Scancode(SDL_SCANCODE_A + i), uint8_t('A' + i), letter_scans[i], false, 0};
    // The virtual key needs a special case for the last step, the scan code does not: i = 9 gives
    // '0' with 0x0B.
    for (uint32_t i = 0; i < 10; ++i) // SDL counts 1 to 9, then 0
        rows[n++] = {SDL_Scancode(SDL_SCANCODE_1 + i), uint8_t(i == 9 ? '0' : '1' + i),
                     uint8_t(0x02 + i), false, 0};
    for (uint32_t i = 0; i < 10; ++i)
        rows[n++] = {SDL_Scancode(SDL_SCANCODE_F1 + i), uint8_t(0x70 + i), uint8_t(0x3B + i), false,
                     0};
    // Keypad 0 cannot join this run: SDL puts it after keypad 9, but its virtual key 0x60 comes
    // before keypad 1's 0x61.
    constexpr uint8_t keypad_scans[9] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    for (uint32_t i = 0; i < 9; ++i)
        rows[n++] = {SDL_Scancode(SDL_SCANCODE_KP_1 + i), uint8_t(0x61 + i), keypad_scans[i], false,
                     0};
    // Return stands before keypad Enter and each left modifier before its right one, so a lookup
    // of 0x0D finds the key without the extended flag and vk::shift finds left Shift. F11 and F12
    // are here because 0x57 and 0x58 do not continue F10's scan code 0x44.
    const KeyRow single[] = {
        {SDL_SCANCODE_RETURN, 0x0D, 0x1C, false, 0},
        {SDL_SCANCODE_ESCAPE, 0x1B, 0x01, false, 0},
        {SDL_SCANCODE_BACKSPACE, 0x08, 0x0E, false, 0},
        {SDL_SCANCODE_TAB, 0x09, 0x0F, false, 0},
        {SDL_SCANCODE_SPACE, 0x20, 0x39, false, 0},
        {SDL_SCANCODE_MINUS, 0xBD, 0x0C, false, 0},
        {SDL_SCANCODE_EQUALS, 0xBB, 0x0D, false, 0},
        {SDL_SCANCODE_LEFTBRACKET, 0xDB, 0x1A, false, 0},
        {SDL_SCANCODE_RIGHTBRACKET, 0xDD, 0x1B, false, 0},
        {SDL_SCANCODE_BACKSLASH, 0xDC, 0x2B, false, 0},
        {SDL_SCANCODE_SEMICOLON, 0xBA, 0x27, false, 0},
        {SDL_SCANCODE_APOSTROPHE, 0xDE, 0x28, false, 0},
        {SDL_SCANCODE_GRAVE, 0xC0, 0x29, false, 0},
        {SDL_SCANCODE_COMMA, 0xBC, 0x33, false, 0},
        {SDL_SCANCODE_PERIOD, 0xBE, 0x34, false, 0},
        {SDL_SCANCODE_SLASH, 0xBF, 0x35, false, 0},
        {SDL_SCANCODE_NONUSBACKSLASH, 0xE2, 0x56, false, 0},
        {SDL_SCANCODE_CAPSLOCK, 0x14, 0x3A, false, 0},
        {SDL_SCANCODE_F11, 0x7A, 0x57, false, 0},
        {SDL_SCANCODE_F12, 0x7B, 0x58, false, 0},
        {SDL_SCANCODE_PRINTSCREEN, 0x2C, 0x37, true, 0},
        {SDL_SCANCODE_SCROLLLOCK, 0x91, 0x46, false, 0},
        {SDL_SCANCODE_PAUSE, 0x13, 0x45, false, 0},
        {SDL_SCANCODE_INSERT, 0x2D, 0x52, true, 0},
        {SDL_SCANCODE_HOME, 0x24, 0x47, true, 0},
        {SDL_SCANCODE_PAGEUP, 0x21, 0x49, true, 0},
        {SDL_SCANCODE_DELETE, 0x2E, 0x53, true, 0},
        {SDL_SCANCODE_END, 0x23, 0x4F, true, 0},
        {SDL_SCANCODE_PAGEDOWN, 0x22, 0x51, true, 0},
        {SDL_SCANCODE_RIGHT, 0x27, 0x4D, true, 0},
        {SDL_SCANCODE_LEFT, 0x25, 0x4B, true, 0},
        {SDL_SCANCODE_DOWN, 0x28, 0x50, true, 0},
        {SDL_SCANCODE_UP, 0x26, 0x48, true, 0},
        {SDL_SCANCODE_NUMLOCKCLEAR, 0x90, 0x45, true, 0},
        {SDL_SCANCODE_KP_DIVIDE, 0x6F, 0x35, true, 0},
        {SDL_SCANCODE_KP_MULTIPLY, 0x6A, 0x37, false, 0},
        {SDL_SCANCODE_KP_MINUS, 0x6D, 0x4A, false, 0},
        {SDL_SCANCODE_KP_PLUS, 0x6B, 0x4E, false, 0},
        {SDL_SCANCODE_KP_ENTER, 0x0D, 0x1C, true, 0},
        {SDL_SCANCODE_KP_0, 0x60, 0x52, false, 0},
        {SDL_SCANCODE_KP_PERIOD, 0x6E, 0x53, false, 0},
        {SDL_SCANCODE_APPLICATION, 0x5D, 0x5D, true, 0},
        {SDL_SCANCODE_LSHIFT, vk::shift, 0x2A, false, 0xA0},
        {SDL_SCANCODE_RSHIFT, vk::shift, 0x36, false, 0xA1},
        {SDL_SCANCODE_LCTRL, vk::control, 0x1D, false, 0xA2},
        {SDL_SCANCODE_RCTRL, vk::control, 0x1D, true, 0xA3},
        {SDL_SCANCODE_LALT, vk::menu, 0x38, false, 0xA4},
        {SDL_SCANCODE_RALT, vk::menu, 0x38, true, 0xA5},
        {SDL_SCANCODE_LGUI, vk::left_windows, 0x5B, true, 0},
        {SDL_SCANCODE_RGUI, vk::right_windows, 0x5C, true, 0},
    };
    for (const KeyRow& row : single)
        rows[n++] = row;
    return std::pair{rows, n};
}

constexpr auto built = build_rows();
constexpr auto& rows = built.first;
static_assert(built.second == rows.size(), "every row of the key table is filled");

// Resolves a state_key of 0, so callers get a usable table index: A gives 0x41 for both keys,
// right Shift gives virtual key 0x10 and state key 0xA1.
KeyCode code_of(const KeyRow& row) {
    return {row.sdl, row.virtual_key, row.scan_code, row.extended,
            row.state_key ? row.state_key : row.virtual_key};
}

} // namespace

KeyCode key_code(int32_t sdl_scancode) {
    for (const KeyRow& row : rows)
        if (row.sdl == sdl_scancode)
            return code_of(row);
    return {};
}

KeyCode key_code_of_virtual_key(uint32_t virtual_key) {
    for (const KeyRow& row : rows)
        if (row.virtual_key == virtual_key || row.state_key == virtual_key)
            return code_of(row);
    return {};
}

KeyCode key_code_of_scan_code(uint32_t scan_code, bool extended) {
    // Remembers the first row with the other flag, while an exact match further down still wins:
    // 0x1C extended passes Return and returns keypad Enter. 0x5B without the flag has only the
    // extended left Windows row, so it falls back to that.
    const KeyRow* other = nullptr;
    for (const KeyRow& row : rows) {
        if (row.scan_code != scan_code)
            continue;
        if (row.extended == extended)
            return code_of(row);
        if (!other)
            other = &row;
    }
    return other ? code_of(*other) : KeyCode{};
}

} // namespace korvalin::window::detail
