// InputManager: every input device of the process and the memory they live in. It is the
// "input" allocator: every device and device table is made from it. It builds the keyboard the
// settings choose, the mouse, the generic touch panel, the touch panel the mouse simulates, the
// pen tablet and the pads, updates them once a frame in a fixed order, and receives the windows'
// events through its forwarders. The pads stand on the XInput backend installed when the manager
// is built and on DirectInput (direct_input.h); the manager refreshes the platform's device list
// at the start of every update, and DirectInput's polling thread lives as long as the manager.
//
// Built by the application after the renderer, from the settings object win32.input (a nil view
// when absent) and the thread registry; destroyed at shutdown after the forwarders are removed
// from every window. Main thread only: the forwarders run inside the windows' message pump, so a
// frame's events reach the devices before that frame's update.
//
// Failure: nothing is reported. A "keyboard" or "mouse" setting the manager does not know falls
// back to "windows" (logged), so a keyboard and a mouse always exist. A device that cannot get
// memory is left out; its forwarders then do nothing. Without DirectInput there are no
// DirectInput pads.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class InputController;
class PenTablet;
class ThreadRegistry;
class Win32Keyboard;
class Win32MessageKeyboard;
class Win32Mouse;
struct Vector3;

class InputManager : public ProxyAllocator {
public:
    InputManager(BinaryConfigValue settings, ThreadRegistry& registry);
    ~InputManager();
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

    // One frame's step with the game's time step: every controller in update order.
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
    // Stored only while the pen is connected.
    static void on_pen_pressure(void* manager, f32 pressure);
    static void on_pen_connected(void* manager, bool connected);
    // Clears every device's state; the activation event hands a flag that is not read, the focus
    // event none.
    static void reset_all(void* manager, bool ignored);
    static void reset_all(void* manager);

    // Tells the simulated touch panel, when there is one, the main window's client size.
    void resize_simulated_touch_panel(f32 width, f32 height);

    // Every device, in update order: keyboard, mouse, pen tablet, touch panel, simulated touch
    // panel, then the pads: four Xbox pads, four PS4 pads and, when DirectInput could be set up,
    // four DirectInput pads.
    Array<InputController*> controllers;
    // The pads, numbered from 1 in this order by the scripts.
    Array<InputController*> pads;
    Array<InputController*> touch_panels;
    InputController* keyboard = nullptr;
    InputController* mouse = nullptr;
    InputController* tablet = nullptr;
    InputController* simulated_touch_panel = nullptr;
    // The chosen keyboard as its own type; the other one is null.
    Win32MessageKeyboard* message_keyboard = nullptr;
    Win32Keyboard* keystate_keyboard = nullptr;
    Win32Mouse* win32_mouse = nullptr;
    PenTablet* pen_tablet = nullptr;

private:
    // Makes a device on this allocator; null, with nothing kept, when a table got no memory.
    template <class T, class... Args> T* make_device(Args&... args);
    void add(Array<InputController*>& list, InputController* device);
    void add_pad(InputController* device);
};

} // namespace korvalin
