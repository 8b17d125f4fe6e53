/*
 * Holds the fixed button names of the two keyboard devices and works out the name a key has in the
 * user's keyboard layout. The table is constant and checked at compile time. The layout name is
 * asked of Windows on each call, first as the character the key types and, when there is no
 * visible one, as the key's descriptive text.
 */
#include "input/key_names.h"

#include "foundation/text/string_helpers.h"
#include "platform/window/keyboard_state.h"

namespace korvalin {

// Rows ascend by key code, with gaps where a code has no name. A null means that one of the
// keyboards has no such button: 16, the shift key without a side, and 256 are each named for one
// keyboard only. 256 lies above the Windows virtual keys, which fit in a byte, so it is a code of
// this program's own. The two names can differ for the same key, as at 37, "arrow left" against
// "left", so a name taken from one column may not exist in the other.
constexpr KeyName key_name_table[key_name_count] = {
    {1, "left button **", "left button **"},
    {2, "right button **", "right button **"},
    {3, "break", "break"},
    {4, "middle button **", "middle button **"},
    {5, "x button 1 **", "x button 1 **"},
    {6, "x button 2 **", "x button 2 **"},
    {8, "backspace", "backspace"},
    {9, "tab", "tab"},
    {12, "clear", "clear"},
    {13, "enter", "enter"},
    {16, "shift", nullptr},
    {19, "pause", "pause"},
    {20, "caps lock", "caps lock"},
    {21, "kana", "kana"},
    {23, "junja", "junja"},
    {24, "final", "final"},
    {25, "kanji", "kanji"},
    {27, "esc", "esc"},
    {28, "convert", "convert"},
    {29, "non convert", "non convert"},
    {30, "accept", "accept"},
    {31, "mode change", "mode change"},
    {32, "space", "space"},
    {33, "page up", "page up"},
    {34, "page down", "page down"},
    {35, "end", "end"},
    {36, "home", "home"},
    {37, "arrow left", "left"},
    {38, "arrow up", "up"},
    {39, "arrow right", "right"},
    {40, "arrow down", "down"},
    {41, "select", "select"},
    {42, "print", "print"},
    {43, "execute", "execute"},
    {44, "print screen", "print screen"},
    {45, "insert", "insert"},
    {46, "delete", "delete"},
    {47, "help", "help"},
    {48, "0", "0"},
    {49, "1", "1"},
    {50, "2", "2"},
    {51, "3", "3"},
    {52, "4", "4"},
    {53, "5", "5"},
    {54, "6", "6"},
    {55, "7", "7"},
    {56, "8", "8"},
    {57, "9", "9"},
    {65, "a", "a"},
    {66, "b", "b"},
    {67, "c", "c"},
    {68, "d", "d"},
    {69, "e", "e"},
    {70, "f", "f"},
    {71, "g", "g"},
    {72, "h", "h"},
    {73, "i", "i"},
    {74, "j", "j"},
    {75, "k", "k"},
    {76, "l", "l"},
    {77, "m", "m"},
    {78, "n", "n"},
    {79, "o", "o"},
    {80, "p", "p"},
    {81, "q", "q"},
    {82, "r", "r"},
    {83, "s", "s"},
    {84, "t", "t"},
    {85, "u", "u"},
    {86, "v", "v"},
    {87, "w", "w"},
    {88, "x", "x"},
    {89, "y", "y"},
    {90, "z", "z"},
    {91, "left win", "left win"},
    {92, "right win", "right win"},
    {93, "context menu", "context menu"},
    {95, "sleep", "sleep"},
    {96, "numpad 0", "numpad 0"},
    {97, "numpad 1", "numpad 1"},
    {98, "numpad 2", "numpad 2"},
    {99, "numpad 3", "numpad 3"},
    {100, "numpad 4", "numpad 4"},
    {101, "numpad 5", "numpad 5"},
    {102, "numpad 6", "numpad 6"},
    {103, "numpad 7", "numpad 7"},
    {104, "numpad 8", "numpad 8"},
    {105, "numpad 9", "numpad 9"},
    {106, "numpad *", "numpad *"},
    {107, "numpad +", "numpad +"},
    {108, "separator", "separator"},
    {109, "num -", "num -"},
    {110, "numpad .", "numpad ."},
    {111, "numpad /", "numpad /"},
    {112, "f1", "f1"},
    {113, "f2", "f2"},
    {114, "f3", "f3"},
    {115, "f4", "f4"},
    {116, "f5", "f5"},
    {117, "f6", "f6"},
    {118, "f7", "f7"},
    {119, "f8", "f8"},
    {120, "f9", "f9"},
    {121, "f10", "f10"},
    {122, "f11", "f11"},
    {123, "f12", "f12"},
    {124, "f13", "f13"},
    {125, "f14", "f14"},
    {126, "f15", "f15"},
    {127, "f16", "f16"},
    {128, "f17", "f17"},
    {129, "f18", "f18"},
    {130, "f19", "f19"},
    {131, "f20", "f20"},
    {132, "f21", "f21"},
    {133, "f22", "f22"},
    {134, "f23", "f23"},
    {135, "f24", "f24"},
    {144, "num lock", "num lock"},
    {145, "scrol lock", "scroll lock"},
    {146, "jisho", "jisho"},
    {147, "mashu", "mashu"},
    {148, "touroku", "touroku"},
    {149, "loya", "loya"},
    {150, "roya", "roya"},
    {160, "left shift", "left shift"},
    {161, "right shift", "right shift"},
    {162, "left ctrl", "left ctrl"},
    {163, "right ctrl", "right ctrl"},
    {164, "left alt", "left alt"},
    {165, "right alt", "right alt"},
    {166, "browser back", "browser back"},
    {167, "browser forward", "browser forward"},
    {168, "browser refresh", "browser refresh"},
    {169, "browser stop", "browser stop"},
    {170, "browser search", "browser search"},
    {171, "browser favorites", "browser favorites"},
    {172, "browser home", "browser home"},
    {173, "volume mute", "volume mute"},
    {174, "volume down", "volume down"},
    {175, "volume up", "volume up"},
    {176, "next track", "next track"},
    {177, "previous track", "previous track"},
    {178, "stop", "stop"},
    {179, "play / pause", "play / pause"},
    {180, "mail", "mail"},
    {181, "media", "media"},
    {182, "app1", "app1"},
    {183, "app2", "app2"},
    {186, "oem_1 (: ;)", "oem_1 (: ;)"},
    {187, "oem_plus (+ =)", "oem_plus (+ =)"},
    {188, "oem_comma (< ,)", "oem_comma (< ,)"},
    {189, "oem_minus (_ -)", "oem_minus (_ -)"},
    {190, "oem_period (> .)", "oem_period (> .)"},
    {191, "oem_2 (? /)", "oem_2 (? /)"},
    {192, "oem_3 (~ `)", "oem_3 (~ `)"},
    {219, "oem_4 ({ [)", "oem_4 ({ [)"},
    {220, "oem_5 (| )", "oem_5 (| )"},
    {221, "oem_6 (} ])", "oem_6 (} ])"},
    {222, "oem_7 (\" ')", "oem_7 (\" ')"},
    {223,
     "oem_8 (\xA7"
     " !)",
     "oem_8 (\xA7"
     " !)"},
    {225, "ax", "ax"},
    {226, "oem_102 (> <)", "oem_102 (> <)"},
    {227, "icohlp", "icohlp"},
    {228, "ico00 *", "ico00 *"},
    {229, "process", "process"},
    {230, "icoclr", "icoclr"},
    {231, "packet", "packet"},
    {233, "reset", "reset"},
    {234, "jump", "jump"},
    {235, "oempa1", "oempa1"},
    {236, "oempa2", "oempa2"},
    {237, "oempa3", "oempa3"},
    {238, "wsctrl", "wsctrl"},
    {239, "cu sel", "cu sel"},
    {240, "oem attn", "oem attn"},
    {241, "finish", "finish"},
    {242, "copy", "copy"},
    {243, "auto", "auto"},
    {244, "enlw", "enlw"},
    {245, "back tab", "back tab"},
    {246, "attn", "attn"},
    {247, "cr sel", "cr sel"},
    {248, "ex sel", "ex sel"},
    {249, "er eof", "er eof"},
    {250, "play", "play"},
    {251, "zoom", "zoom"},
    {252, "noname", "noname"},
    {253, "pa1", "pa1"},
    {254, "oemclr", "oemclr"},
    {256, nullptr, "numpad enter"},
};

namespace {

// Counts the rows that have a name for the chosen keyboard. It is constexpr so that the assertion
// below can run it during compilation.
constexpr u32 named_keys(bool message) {
    u32 count = 0;
    // The comparison adds 1 for a name and 0 for a null, so rows 16 and 256 each add to one
    // keyboard's count and not to the other's.
    for (const KeyName& key : key_name_table)
        count += (message ? key.message_name : key.keystate_name) != nullptr;
    return count;
}

} // namespace

// The table has 191 rows and each column has one null, which gives 190 on both sides. A key added
// for both keyboards raises both numbers.
static_assert(named_keys(false) == 190 && named_keys(true) == 190, "each keyboard names 190 keys");

// Depends on the active keyboard layout, so the result for the same key can change when the user
// switches layouts. The string's memory comes from the given allocator.
String key_display_name(u32 virtual_key, Allocator& allocator) {
    String name(allocator);
    // Bit 31 marks a dead key; the character is still the key's.
    u32 character =
        window::map_virtual_key(virtual_key, window::map_type::virtual_key_to_char) & 0x7FFFFFFFu;
    // Space is 32 and control characters such as tab (9) and enter (13) lie below it, so those
    // keys go on to the descriptive text, as does a key with no character, which maps to 0. The A
    // key on a US layout gives 65 and returns "A" here.
    if (character > 32) {
        char bytes[4];
        // The encoder returns the end of what it wrote, and that distance is the length: one byte
        // for "A", two for a character such as U+00C9.
        char* end = utf8_encode(character, bytes);
        name.assign(bytes, u32(end - bytes));
        return name;
    }
    u32 scan = window::map_virtual_key(virtual_key, window::map_type::virtual_key_to_scan_code);
    // These keys share their scan codes with keypad keys and are told apart by the extended bit.
    bool extended = (virtual_key >= 33 && virtual_key <= 40) || virtual_key == 45 ||
                    virtual_key == 46 || virtual_key == 111 || virtual_key == 144;
    // Sets the bit just above the eight scan-code bits. The left arrow has scan code 0x4B, which
    // becomes 0x14B; without the bit, Windows would name the keypad key that shares the code.
    if (extended)
        scan |= 0x100;
    // Room for 200 UTF-16 units as UTF-8.
    char buffer[601];
    // Windows expects the scan code in bits 16 to 23 and the extended flag in bit 24, as in a key
    // message's parameter, so 0x14B is passed as 0x014B0000. A UTF-16 unit needs at most three
    // bytes in UTF-8, which makes the buffer 200 * 3 plus one for a terminator.
    u32 length = window::key_name_text(i64(scan) << 16, buffer, sizeof buffer);
    // Copies by the returned length, so a length of 0 gives an empty name.
    name.assign(buffer, length);
    return name;
}

} // namespace korvalin
