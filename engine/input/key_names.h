// What both keyboards name and type: the name of every key by virtual key (the two keyboards
// differ in five entries), the keys that also send a keystroke code, and the display name of a key
// in the keyboard layout.
//
// The tables are constant; key_display_name asks the window layer about the layout and builds the
// text on the caller's allocator (an empty text when the allocator has no memory). Main thread
// only.
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

struct KeyName {
    u16 virtual_key;
    const char* keystate_name; // the polled keyboard's name; null: unnamed
    const char* message_name;  // the message keyboard's name; null: unnamed
};

// Each keyboard names 190 of these keys; 256 is the message keyboard's keypad Enter.
constexpr u32 key_name_count = 191;
extern const KeyName key_name_table[key_name_count];

struct SpecialKey {
    u32 virtual_key;
    u32 code;             // the keystroke code the key sends
    const char* constant; // the script's name of the code
};

// The editing keys: both keyboards turn them into keystroke codes, auto-repeats included.
constexpr SpecialKey special_key_table[] = {
    {37, 1, "LEFT"},       {39, 2, "RIGHT"},   {38, 3, "UP"},    {40, 4, "DOWN"},
    {45, 5, "INSERT"},     {36, 6, "HOME"},    {35, 7, "END"},   {33, 11, "PAGE_UP"},
    {34, 12, "PAGE_DOWN"}, {112, 14, "F1"},    {113, 15, "F2"},  {114, 16, "F3"},
    {115, 17, "F4"},       {116, 18, "F5"},    {117, 19, "F6"},  {118, 20, "F7"},
    {119, 21, "F8"},       {120, 22, "F9"},    {121, 23, "F10"}, {122, 24, "F11"},
    {123, 25, "F12"},      {46, 26, "DELETE"},
};
static_assert(sizeof special_key_table / sizeof special_key_table[0] == 22);

// The key's name in the layout active now: its character when it types one above the space,
// else the layout's name of its scan code; empty when it has neither.
String key_display_name(u32 virtual_key, Allocator& allocator);

} // namespace korvalin
