#include "input/input_manager.h"

#include "foundation/seam_trace.h"

namespace korvalin {

InputManager::InputManager(BinaryConfigValue, ThreadRegistry&) {
    seam_trace("InputManager::InputManager");
}

InputManager::~InputManager() {
    seam_trace("InputManager::~InputManager");
}

void InputManager::update(f32) {
    seam_trace("InputManager::update");
}

void InputManager::resize_simulated_touch_panel(f32, f32) {}

void InputManager::on_keystroke(void*, u32) {}

void InputManager::on_key(void*, u32, u16, u8, bool, bool) {}

void InputManager::on_key_state(void*, u32, u8, bool) {}

void InputManager::on_mouse_button_down(void*, u32) {}

void InputManager::on_mouse_button_up(void*, u32) {}

void InputManager::on_mouse_wheel(void*, const Vector3*) {}

void InputManager::on_mouse_move(void*, const Vector3*) {}

void InputManager::on_mouse_position(void*, i32, i32) {}

void InputManager::on_pen_pressure(void*, f32) {}

void InputManager::on_pen_connected(void*, bool) {}

void InputManager::reset_all(void*, bool) {}

void InputManager::reset_all(void*) {}

} // namespace korvalin
