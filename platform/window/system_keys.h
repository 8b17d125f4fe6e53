// Stands in for the Win32 low-level keyboard hook and the accessibility shortcut-key settings.
//
// Linux has no counterpart to either: a program cannot take system keystrokes from the desktop,
// and sticky, toggle and filter keys belong to the desktop's settings. Both are named no-ops that
// keep their state in the layer, so that the engine's rules around them still run and can be
// checked. Main thread only; nothing fails.
#pragma once

#include <cstdint>

namespace korvalin::window {

struct KeyboardHookRecord {
    uint32_t virtual_key = 0;
    uint32_t scan_code = 0;
    uint32_t flags = 0;
};
constexpr uint32_t hook_flag_alt_down = 0x20;

// Returns nonzero to swallow the keystroke.
using KeyboardHookProcedure = int64_t (*)(int32_t code, uint32_t message,
                                          const KeyboardHookRecord& record);

// Records the hook; no keystroke ever reaches it on Linux.
bool install_keyboard_hook(KeyboardHookProcedure procedure);
uint32_t installed_keyboard_hooks();
// The next hook in the chain: there is none, the keystroke goes on (0).
int64_t call_next_keyboard_hook(int32_t code, uint32_t message, const KeyboardHookRecord& record);

// Flag bits of the three records.
constexpr uint32_t accessibility_feature_on = 0x1;
constexpr uint32_t accessibility_available = 0x2;
constexpr uint32_t accessibility_hotkey_active = 0x4;
constexpr uint32_t accessibility_confirm_hotkey = 0x8;

struct AccessibilityKeys {
    uint32_t sticky_flags = 0;
    uint32_t toggle_flags = 0;
    uint32_t filter_flags = 0;
    uint32_t filter_wait = 0, filter_delay = 0, filter_repeat = 0, filter_bounce = 0;
    bool operator==(const AccessibilityKeys&) const = default;
};

// The layer starts with every feature off and available, with its shortcut keys active.
AccessibilityKeys accessibility_keys();
void set_accessibility_keys(const AccessibilityKeys& keys);

} // namespace korvalin::window
