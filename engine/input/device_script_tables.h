// The script tables of the input devices: one table per device of the input manager, filled with
// C closures whose one upvalue is the device, so that one function body serves the keyboard, the
// mouse, every pad and the tablet; the keystroke constants of Keyboard; and the global table
// DirectInput.
//
// register_input_device_tables makes, in this order: "TouchPanel1".. (each touch panel) and
// "TouchPanel" (the first), "SimulatedTouchPanel" and "SimulatedTouchPanel1", "Mouse",
// "Keyboard" (with its keystrokes and constants), "Pad1".. (every pad in the manager's order, with
// the PS4 or the DirectInput functions by the pad's type), "Tablet" and "DirectInput".
//
// Called once during the script boot, after the manager exists; every closure holds its device
// for the life of the process, so the manager must outlive the environment's use of them. Main
// thread only. Failure: arguments are read as the script passes them (missing numbers read 0),
// but an index outside the device's buttons, axes, motors or contact slots, or past the virtual
// controls of a DirectInput pad that holds a device, is a wrong argument: a Lua error naming the
// function, never a read past the device's tables. A name no part of the device bears answers
// nil. set_light_bar_color given anything but a colour temporary raises a Lua error naming the
// function.
#pragma once

namespace korvalin {

class InputController;
class InputManager;
class LuaEnvironment;

void register_input_device_tables(LuaEnvironment& environment, InputManager& manager);

// The sets, for the tables above; device is the closures' upvalue.
void register_device_table(LuaEnvironment& environment, const char* table, InputController* device);
void register_touch_panel_table(LuaEnvironment& environment, const char* table,
                                InputController* panel);
// device must be a keyboard (KeyboardController).
void register_keyboard_constants(LuaEnvironment& environment, const char* table,
                                 InputController* device);
// device must be a PS4 pad (Ps4Pad).
void register_ps4_pad_functions(LuaEnvironment& environment, const char* table,
                                InputController* device);
// device must be a DirectInput pad (DirectInputController).
void register_direct_input_pad_functions(LuaEnvironment& environment, const char* table,
                                         InputController* device);
// Registered whether or not DirectInput could be set up.
void register_direct_input_table(LuaEnvironment& environment);

} // namespace korvalin
