/*
 * Filters system keystrokes through a process-wide hook and switches the accessibility shortcuts
 * by way of a saved copy of the settings. set_keystroke_enabled writes the flags that
 * keystroke_hook reads on each event, so a change applies from the next keystroke. The
 * accessibility part is independent of the hook.
 */
#include "application/win32/system_keys.h"

#include "application/machine.h"
#include "platform/window/messages.h"

namespace korvalin {

namespace {

bool keystroke_enabled[4] = {true, true, true, true};
bool hook_installed = false;
bool accessibility_saved = false;
window::AccessibilityKeys saved_accessibility;

u32 without_shortcut(u32 flags) {
    // A feature that is on keeps its hotkey, which the user may need to switch it off.
    if (flags & window::accessibility_feature_on)
        return flags;
    return flags & ~(window::accessibility_hotkey_active | window::accessibility_confirm_hotkey);
}

} // namespace

void set_keystroke_enabled(u32 keystroke, bool enabled) {
    if (keystroke < 4)
        keystroke_enabled[keystroke] = enabled;
    bool all = keystroke_enabled[0] && keystroke_enabled[1] && keystroke_enabled[2] &&
               keystroke_enabled[3];
    // The flags start out true, so no hook is asked for until one is cleared; if installing fails,
    // a later call that finds a flag off tries again.
    if (!all && !hook_installed)
        hook_installed = window::install_keyboard_hook(&keystroke_hook);
}

i64 keystroke_hook(i32 code, u32 message, const window::KeyboardHookRecord& record) {
    if (code < 0)
        return window::call_next_keyboard_hook(code, message, record);
    bool swallow = false;
    if (record.flags == window::hook_flag_alt_down) {
        swallow =
            (record.virtual_key == window::vk::tab && !keystroke_enabled[keystroke_alt_tab]) ||
            (record.virtual_key == window::vk::return_key &&
             !keystroke_enabled[keystroke_alt_enter]) ||
            (record.virtual_key == window::vk::f4 && !keystroke_enabled[keystroke_alt_f4]);
    }
    if (!keystroke_enabled[keystroke_windows] && message == window::msg::key_down &&
        (record.virtual_key == window::vk::left_windows ||
         record.virtual_key == window::vk::right_windows))
        swallow = true;
    return swallow ? 1 : window::call_next_keyboard_hook(code, message, record);
}

void allow_accessibility_shortcut_keys(bool allow) {
    if (!accessibility_saved) {
        saved_accessibility = window::accessibility_keys();
        accessibility_saved = true;
    }
    if (allow) {
        window::set_accessibility_keys(saved_accessibility);
        return;
    }
    // Starts from the saved settings, not the current ones, so repeated calls with false give the
    // same result and leave intact what true puts back.
    window::AccessibilityKeys keys = saved_accessibility;
    keys.sticky_flags = without_shortcut(keys.sticky_flags);
    keys.toggle_flags = without_shortcut(keys.toggle_flags);
    keys.filter_flags = without_shortcut(keys.filter_flags);
    window::set_accessibility_keys(keys);
}

u32 processor_count(u32& cell, Machine& machine) {
    if (cell == 0)
        cell = machine.processor_count();
    return cell;
}

} // namespace korvalin
