// The input devices the input manager sees, listed for reports without a manager: the keyboard
// and the mouse it always makes, then every game controller attached, as the platform's
// DirectInput lists them (the layer the manager's pads stand on), then the DualShock 4 pads the
// pad library would read over HID, as gamepads under the name each states (DirectInput's
// entries for those pads are left out, so a pad is listed once). The list is a snapshot: a
// device plugged in later is not in it.
//
// Threads: main thread. The game-device layer is started for the question and stopped after
// (its starts nest, so a running input manager keeps it); the pads are opened for the question
// and closed again. Failure: without DirectInput or HID only the keyboard and the mouse are
// listed; nothing is reported.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// DirectInput's device types for the two devices every manager has.
constexpr u32 keyboard_device_type = 0x13;
constexpr u32 mouse_device_type = 0x12;

// Hands add each device's type word (DirectInput's: type in the low byte, subtype in the next)
// and product name, which lives only during the call, with context.
void list_input_devices(void (*add)(u32 type_word, const char* product_name, void* context),
                        void* context);

} // namespace korvalin
