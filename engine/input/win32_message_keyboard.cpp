/*
 * Translates key messages into a queue of button events and replays it in the next poll. Shift and
 * Control messages act only as a prompt to compare the key state with the stored flags, while
 * other keys are queued from the message itself. The flags are shared by the message handlers and
 * poll, so a change already queued by one is not queued again by the other.
 */
#include "input/win32_message_keyboard.h"

#include "platform/window/keyboard_state.h"

namespace korvalin {

namespace {

constexpr u32 shift = 16;
constexpr u32 control = 17;
constexpr u32 alt = 18;
constexpr u32 enter = 13;
constexpr u32 left_shift = 160;
constexpr u32 right_shift = 161;
constexpr u32 left_control = 162;
constexpr u32 right_control = 163;
constexpr u32 left_alt = 164;
constexpr u32 right_alt = 165;
// The scan codes of the modifier events are the keys' own, not the message's.
constexpr u32 left_shift_scan = 42;
constexpr u32 right_shift_scan = 54;
constexpr u32 control_scan = 29;

// Alt and the keypad's Enter become their own buttons by the extended flag.
u32 button_of(u32 virtual_key, bool extended) {
    if (virtual_key == alt)
        return extended ? right_alt : left_alt;
    if (virtual_key == enter && extended)
        return Win32MessageKeyboard::keypad_enter;
    return virtual_key;
}

} // namespace

Win32MessageKeyboard::Win32MessageKeyboard(Allocator& allocator)
    : KeyboardController(allocator), key_events(allocator) {
    build_keys(button_count, true);
}

void Win32MessageKeyboard::queue(u32 button, u32 scan_code, bool down) {
    // Keys come from outside as message words: one beyond the table is not a key.
    if (button < button_count)
        key_events.push_back({button, scan_code, u8(down)});
}

void Win32MessageKeyboard::check_modifier(u32 button, u32 scan_code, u8& flag) {
    // Since the flag follows each queued event, repeated messages for a held key queue nothing:
    // down 1 against flag 1 is no change.
    u8 down = (window::key_state(button) & window::key_down_bit) ? 1 : 0;
    if (down != flag) {
        queue(button, scan_code, down);
        flag = down;
    }
}

bool Win32MessageKeyboard::check_modifiers(u32 virtual_key) {
    // The message doesn't name the side, so both are compared; the side that did not change queues
    // nothing.
    if (virtual_key == shift) {
        check_modifier(left_shift, left_shift_scan, left_shift_down);
        check_modifier(right_shift, right_shift_scan, right_shift_down);
        return true;
    }
    if (virtual_key == control) {
        check_modifier(left_control, control_scan, left_control_down);
        check_modifier(right_control, control_scan, right_control_down);
        return true;
    }
    return false;
}

void Win32MessageKeyboard::on_key_down(u32 virtual_key, u16, u32 scan_code, bool extended,
                                       bool previously_down) {
    // Comes before the repeat checks below, so a held editing key keeps giving keystrokes.
    add_special_keystroke(virtual_key);
    if (check_modifiers(virtual_key))
        return;
    u32 button = button_of(virtual_key, extended);
    if (button == left_alt || button == right_alt) {
        u8& flag = button == left_alt ? left_alt_down : right_alt_down;
        // A repeat is dropped only when the flag shows that the press was already queued. An Alt
        // reported as previously down while its flag is clear still gets its press event.
        if (flag && previously_down)
            return;
        flag = 1;
        queue(button, scan_code, true);
        return;
    }
    if (!previously_down)
        queue(button, scan_code, true);
}

void Win32MessageKeyboard::on_key_up(u32 virtual_key, u32 scan_code, bool extended) {
    if (check_modifiers(virtual_key))
        return;
    u32 button = button_of(virtual_key, extended);
    // Clearing the flag lets the next Alt press through, even one marked as previously down.
    if (button == left_alt)
        left_alt_down = 0;
    else if (button == right_alt)
        right_alt_down = 0;
    queue(button, scan_code, false);
}

void Win32MessageKeyboard::poll(f32) {
    connected = 1;
    // Only sides held so far are read again, so these checks can queue a release but not a press;
    // presses come from messages. They run before the loop so that a release found here is applied
    // in this same poll.
    if (left_shift_down)
        check_modifier(left_shift, left_shift_scan, left_shift_down);
    if (right_shift_down)
        check_modifier(right_shift, right_shift_scan, right_shift_down);
    if (left_control_down)
        check_modifier(left_control, control_scan, left_control_down);
    if (right_control_down)
        check_modifier(right_control, control_scan, right_control_down);
    for (const KeyEvent& event : key_events) {
        apply_button_event(event.button, event.down);
        // A null result means there is no entry to write; the button event above has been applied
        // all the same.
        if (f32* value = scan_code_values.get_or_insert(event.scan_code))
            *value = event.down ? 1.0f : 0.0f;
    }
    key_events.clear();
}

} // namespace korvalin
