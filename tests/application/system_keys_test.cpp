/*
 * Exercises the low-level keyboard hook that swallows system keystrokes a game has disabled, and
 * the processor count kept in a caller's cell. The enabled flags are shared by the process, so the
 * hook test gives its verdicts only for the flags it has just set and turns the three keystrokes
 * on again at the end. The count is read through a real machine.
 */
#include "application/machine.h"
#include "application/win32/system_keys.h"
#include "platform/window/messages.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

namespace vk = window::vk;

TEST(SystemKeys, TheHookSwallowsOnlyDisabledSystemKeystrokes) {
    // An earlier test may have left a hook installed, so growth is measured from here; the
    // difference is unsigned, and a falling count would wrap and fail too.
    u32 hooks = window::installed_keyboard_hooks();
    set_keystroke_enabled(keystroke_alt_tab, false);
    u32 after_first = window::installed_keyboard_hooks();
    set_keystroke_enabled(keystroke_alt_tab, false);
    set_keystroke_enabled(keystroke_windows, false);
    EXPECT_EQ(window::installed_keyboard_hooks(), after_first); // one hook only
    EXPECT_LE(after_first - hooks, 1u);
    EXPECT_GE(after_first, 1u);
    set_keystroke_enabled(7, true); // no such keystroke

    constexpr u32 alt = window::hook_flag_alt_down;
    struct Case {
        i32 code;
        u32 message, key, flags;
        i64 swallowed;
    };
    // Only Tab with Alt and the Windows keys are disabled here. A negative code is passed on
    // whatever the key, bit 0x1 lets Tab through but not the right Windows key, and a release is
    // never held back.
    for (Case c : {Case{0, window::msg::sys_key_down, vk::tab, alt, 1},
                   Case{-1, window::msg::sys_key_down, vk::tab, alt, 0}, // passed on
                   Case{0, window::msg::sys_key_down, vk::tab, alt | 0x1, 0},
                   Case{0, window::msg::sys_key_down, vk::return_key, alt, 0}, // still enabled
                   Case{0, window::msg::sys_key_down, vk::f4, alt, 0},
                   Case{0, window::msg::key_down, vk::left_windows, 0, 1},
                   Case{0, window::msg::key_down, vk::right_windows, 0x1, 1},
                   Case{0, window::msg::key_up, vk::left_windows, 0, 0}})
        EXPECT_EQ(keystroke_hook(c.code, c.message, {c.key, 0, c.flags}), c.swallowed)
            << c.key << " " << c.flags;

    set_keystroke_enabled(keystroke_alt_tab, true);
    set_keystroke_enabled(keystroke_windows, true);
    set_keystroke_enabled(keystroke_alt_f4, false);
    EXPECT_EQ(keystroke_hook(0, window::msg::sys_key_down, {vk::tab, 0, alt}), 0);
    EXPECT_EQ(keystroke_hook(0, window::msg::sys_key_down, {vk::f4, 0, alt}), 1);
    set_keystroke_enabled(keystroke_alt_f4, true);
}

TEST(SystemKeys, ProcessorCountIsQueriedOnce) {
    u32 cell = 0;
    u32 count = processor_count(cell, real_machine());
    EXPECT_GE(count, 1u);
    EXPECT_EQ(cell, count);
    // A cell that is not zero counts as filled: 3 comes back without asking the machine.
    u32 kept = 3;
    EXPECT_EQ(processor_count(kept, real_machine()), 3u);
}

} // namespace
} // namespace korvalin
