// InputManager: every input device of the process (keyboard, mouse, touch panels, pen tablet,
// pads) and the forwarders through which the windows hand it their events.
//
// Built by the application after the renderer, from the settings object win32.input (a nil view
// when absent) and the thread registry; destroyed at shutdown after the forwarders are removed
// from every window. Main thread only: the forwarders run inside the windows' message pump.
// Nothing is reported: a device that cannot be opened stays disconnected.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

class InputController;
class ThreadRegistry;
struct Vector3;

// Stands in until input is built: no devices, and the forwarders do nothing.
class InputManager {
public:
    InputManager(BinaryConfigValue settings, ThreadRegistry& registry);
    ~InputManager();
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

    // One frame's step with the game's time step.
    void update(f32 dt);

    // The window forwarders, each with the manager as its user data. Mouse buttons are 0 left,
    // 1 right, 2 middle, 3 and 4 the extra buttons, 5 to 9 their double clicks.
    static void on_keystroke(void* manager, u32 code);
    static void on_key(void* manager, u32 virtual_key, u16 repeat_count, u8 scan_code,
                       bool extended, bool previously_down);
    static void on_key_state(void* manager, u32 virtual_key, u8 scan_code, bool extended);
    static void on_mouse_button_down(void* manager, u32 button);
    static void on_mouse_button_up(void* manager, u32 button);
    // {horizontal, vertical, 0} in wheel notches.
    static void on_mouse_wheel(void* manager, const Vector3* notches);
    // {dx, dy, 0} in device counts.
    static void on_mouse_move(void* manager, const Vector3* motion);
    // Client pixels, y counted from the bottom row.
    static void on_mouse_position(void* manager, i32 x, i32 y);
    static void on_pen_pressure(void* manager, f32 pressure);
    static void on_pen_connected(void* manager, bool connected);
    // Clears every device's state; the activation event hands a flag that is not read, the focus
    // event none.
    static void reset_all(void* manager, bool ignored);
    static void reset_all(void* manager);

    // The touch panel that the mouse simulates; the application gives it the main window's
    // client size. Null when there is none.
    InputController* simulated_touch_panel = nullptr;
    // Tells the simulated touch panel, when there is one, the main window's client size.
    void resize_simulated_touch_panel(f32 width, f32 height);
};

} // namespace korvalin
