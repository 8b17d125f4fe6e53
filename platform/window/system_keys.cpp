/*
 * Keeps a count of keyboard hooks and one record of accessibility settings in process memory,
 * which callers read back.
 */
#include "platform/window/system_keys.h"

namespace korvalin::window {

namespace {

uint32_t hooks = 0;

// The bits add up to 0xE; the bit for a feature that is on stays clear.
constexpr uint32_t default_accessibility_flags =
    accessibility_available | accessibility_hotkey_active | accessibility_confirm_hotkey;

AccessibilityKeys keys{default_accessibility_flags,
                       default_accessibility_flags,
                       default_accessibility_flags,
                       1000,
                       500,
                       500,
                       0};

} // namespace

bool install_keyboard_hook(KeyboardHookProcedure procedure) {
    if (!procedure)
        return false;
    // Repeated installs of one procedure count again, and the procedure itself is not stored.
    ++hooks;
    return true;
}

uint32_t installed_keyboard_hooks() {
    return hooks;
}

int64_t call_next_keyboard_hook(int32_t, uint32_t, const KeyboardHookRecord&) {
    return 0;
}

AccessibilityKeys accessibility_keys() {
    return keys;
}

void set_accessibility_keys(const AccessibilityKeys& value) {
    keys = value;
}

} // namespace korvalin::window
