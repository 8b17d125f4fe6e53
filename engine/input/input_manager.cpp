/*
 * Builds the devices once, in the order in which they are then updated, and routes window events
 * to them between updates. The controllers list owns the devices; the other lists and the typed
 * pointers are second references to the same objects. Each static forwarder recovers the manager
 * from its user data and drops the event when its device is null. The platform layers start before
 * the pads are made and stop only after the devices are deleted.
 */
#include "input/input_manager.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "input/direct_input.h"
#include "input/direct_input_controller.h"
#include "input/pen_tablet.h"
#include "input/ps4_pad.h"
#include "input/touch_panel.h"
#include "input/virtual_touch_panel.h"
#include "input/win32_keyboard.h"
#include "input/win32_message_keyboard.h"
#include "input/win32_mouse.h"
#include "input/xbox_controller.h"
#include "platform/input/sdl_game_devices.h"
#include "platform/input/xinput.h"

#include <cstring>

namespace korvalin {

namespace {

InputManager& manager_of(void* manager) {
    return *static_cast<InputManager*>(manager);
}

// A value that is not a string counts as absent; one the manager does not know is replaced by
// "windows", which every later step needs.
bool wants_keystate(BinaryConfigValue settings) {
    const char* choice = settings.get("keyboard").to_string("windows");
    // The match is exact and case-sensitive: "Keystate" is logged as unknown and selects the
    // message keyboard, just as "windows" does.
    if (std::strcmp(choice, "keystate") == 0)
        return true;
    if (std::strcmp(choice, "windows") != 0)
        log_info("Input", "Unknown keyboard \"%s\"; using \"windows\".", choice);
    return false;
}

// Returns nothing because there is only one mouse to choose; the setting affects the log alone.
void check_mouse_setting(BinaryConfigValue settings) {
    const char* choice = settings.get("mouse").to_string("windows");
    if (std::strcmp(choice, "windows") != 0)
        log_info("Input", "Unknown mouse \"%s\"; using \"windows\".", choice);
}

} // namespace

// The arguments bind as non-const references, so callers pass named objects such as their loop
// counters. A device whose tables are incomplete is destroyed here, which leaves callers only null
// to check.
template <class T, class... Args> T* InputManager::make_device(Args&... args) {
    T* device = make_object<T>(*this, *this, args...);
    if (device && !device->complete) {
        delete_object(*this, device);
        return nullptr;
    }
    return device;
}

void InputManager::add(Array<InputController*>& list, InputController* device) {
    if (device)
        list.push_back(device);
}

// The position in pads sets the scripts' number: with every pad made, PS4 pad 0 is number 5 and
// DirectInput pad 0 is number 9.
void InputManager::add_pad(InputController* device) {
    add(controllers, device);
    add(pads, device);
}

// The allocator base is constructed before the members, so the arrays can already take *this as
// their allocator.
InputManager::InputManager(BinaryConfigValue settings, ThreadRegistry& registry)
    : ProxyAllocator("input", default_allocator()), controllers(*this), pads(*this),
      touch_panels(*this) {
    if (wants_keystate(settings)) {
        keystate_keyboard = make_device<Win32Keyboard>();
        keyboard = keystate_keyboard;
    } else {
        message_keyboard = make_device<Win32MessageKeyboard>();
        keyboard = message_keyboard;
    }
    check_mouse_setting(settings);
    win32_mouse = make_device<Win32Mouse>();
    mouse = win32_mouse;
    add(controllers, keyboard);
    add(controllers, mouse);

    add(touch_panels, make_device<GenericTouchPanel>());
    // The simulated panel holds on to the mouse's type by reference, so it is made only when there
    // is a mouse. It joins controllers after the mouse and is therefore updated after it in each
    // frame.
    if (win32_mouse)
        simulated_touch_panel = make_device<VirtualTouchPanel>(*win32_mouse);
    pen_tablet = make_device<PenTablet>();
    tablet = pen_tablet;
    add(controllers, tablet);
    if (!touch_panels.empty())
        add(controllers, touch_panels[0]);
    add(controllers, simulated_touch_panel);

    input::sdl_game_devices_start();
    input::XInputBackend& xinput = input::xinput_backend();
    for (u32 user = 0; user < input::xinput_user_count; ++user)
        add_pad(make_device<XboxController>(user, xinput));
    for (i32 pad = 0; pad < 4; ++pad)
        add_pad(make_device<Ps4Pad>(pad));
    // Devices already attached are enumerated before automatic polling is switched on.
    if (directinput_init(*this, registry)) {
        for (i32 pad = 0; pad < 4; ++pad)
            add_pad(make_device<DirectInputController>(pad));
        directinput_enumerate_now();
        directinput_set_auto_poll(true);
    }
    // Stands outside the condition, as in update: it runs even when DirectInput could not be set
    // up.
    directinput_update();

    // Every device polls once before the first frame.
    for (InputController* controller : controllers)
        controller->update(0.0f);
}

InputManager::~InputManager() {
    // Walks controllers alone, since the pads and touch panels are in it too and a second list
    // would delete them twice. The devices go while DirectInput and the game-device layer are
    // still up.
    for (InputController* controller : controllers)
        delete_object(*this, controller);
    directinput_shutdown();
    input::sdl_game_devices_stop();
}

void InputManager::update(f32 dt) {
    // The device list and DirectInput are brought up to date first, so the controllers poll this
    // frame's state.
    input::sdl_game_devices_refresh();
    directinput_update();
    for (InputController* controller : controllers)
        controller->update(dt);
}

void InputManager::resize_simulated_touch_panel(f32 width, f32 height) {
    // The cast holds because the constructor fills this pointer only from
    // make_device<VirtualTouchPanel>.
    if (auto* panel = static_cast<VirtualTouchPanel*>(simulated_touch_panel)) {
        panel->resolution[0] = width;
        panel->resolution[1] = height;
    }
}

// The constructor makes one keyboard or the other, so at most one of the two branches runs.
void InputManager::on_keystroke(void* manager, u32 code) {
    InputManager& input = manager_of(manager);
    if (input.message_keyboard)
        input.message_keyboard->add_keystroke(code);
    if (input.keystate_keyboard)
        input.keystate_keyboard->add_keystroke(code);
}

void InputManager::on_key(void* manager, u32 virtual_key, u16 repeat_count, u8 scan_code,
                          bool extended, bool previously_down) {
    InputManager& input = manager_of(manager);
    if (input.message_keyboard)
        input.message_keyboard->on_key_down(virtual_key, repeat_count, scan_code, extended,
                                            previously_down);
    // This keyboard takes only the virtual key; repeat count, scan code and flags go to the
    // message keyboard alone.
    if (input.keystate_keyboard)
        input.keystate_keyboard->on_key_down(virtual_key);
}

// Handles the release of a key. Only the message keyboard is told; with the keystate keyboard the
// event is dropped.
void InputManager::on_key_state(void* manager, u32 virtual_key, u8 scan_code, bool extended) {
    InputManager& input = manager_of(manager);
    if (input.message_keyboard)
        input.message_keyboard->on_key_up(virtual_key, scan_code, extended);
}

void InputManager::on_mouse_button_down(void* manager, u32 button) {
    if (Win32Mouse* mouse = manager_of(manager).win32_mouse)
        mouse->on_button_down(button);
}

void InputManager::on_mouse_button_up(void* manager, u32 button) {
    if (Win32Mouse* mouse = manager_of(manager).win32_mouse)
        mouse->on_button_up(button);
}

void InputManager::on_mouse_wheel(void* manager, const Vector3* notches) {
    if (Win32Mouse* mouse = manager_of(manager).win32_mouse)
        mouse->on_wheel(*notches);
}

void InputManager::on_mouse_move(void* manager, const Vector3* motion) {
    if (Win32Mouse* mouse = manager_of(manager).win32_mouse)
        mouse->on_motion(*motion);
}

void InputManager::on_mouse_position(void* manager, i32 x, i32 y) {
    if (Win32Mouse* mouse = manager_of(manager).win32_mouse)
        mouse->on_position(x, y);
}

void InputManager::on_pen_pressure(void* manager, f32 pressure) {
    PenTablet* pen = manager_of(manager).pen_tablet;
    // The connected flag is tested here, so pressure that arrives before the pen's connection
    // event is discarded rather than kept for later.
    if (pen && pen->connected)
        pen->set_pressure(pressure);
}

void InputManager::on_pen_connected(void* manager, bool connected) {
    if (PenTablet* pen = manager_of(manager).pen_tablet)
        pen->set_connected(connected);
}

void InputManager::reset_all(void* manager, bool) {
    reset_all(manager);
}

void InputManager::reset_all(void* manager) {
    // The pads and touch panels are reached through this list too, each once.
    for (InputController* controller : manager_of(manager).controllers)
        controller->reset();
}

} // namespace korvalin
