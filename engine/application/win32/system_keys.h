// Process-wide keyboard and system settings that the windows control: which system keystrokes
// (the Windows keys, Alt+Tab, Alt+Enter, Alt+F4) reach the desktop, the accessibility shortcut
// keys while the main window exists, and the processor count the thread pool is sized from.
//
// Main thread only; nothing fails. On Linux the keyboard hook and the accessibility settings
// live in the window layer only (the desktop keeps its own), so these rules run without effect
// on the desktop.
#pragma once

#include "foundation/types.h"
#include "platform/window/system_keys.h"

namespace korvalin {

class Machine;

constexpr u32 keystroke_windows = 0;
constexpr u32 keystroke_alt_tab = 1;
constexpr u32 keystroke_alt_enter = 2;
constexpr u32 keystroke_alt_f4 = 3;

// Other keystroke numbers change nothing. The first time not all four are enabled the keyboard
// hook is installed, for the rest of the process.
void set_keystroke_enabled(u32 keystroke, bool enabled);

// The low-level keyboard hook: nonzero swallows the keystroke.
i64 keystroke_hook(i32 code, u32 message, const window::KeyboardHookRecord& record);

// false: turns off the shortcut keys of the features that are off; true: puts back what the
// first call found.
void allow_accessibility_shortcut_keys(bool allow);

// The number of logical processors, asked of the machine once into the cell (which starts at 0).
u32 processor_count(u32& cell, Machine& machine);

} // namespace korvalin
