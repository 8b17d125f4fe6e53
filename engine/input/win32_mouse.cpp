/*
 * Collects window events between polls and publishes them as one frame's input. Button changes,
 * including those made from wheel notches and double clicks, wait in one queue and keep their
 * order, while motion and wheel are summed. The poll then empties the queue and the sums but
 * leaves the cursor position, which is a state and not a change.
 */
#include "input/win32_mouse.h"

namespace korvalin {

namespace {

constexpr const char* mouse_button_names[Win32Mouse::button_count] = {
    "left",        "right",        "middle",        "extra_1",        "extra_2",
    "left_double", "right_double", "middle_double", "extra_1_double", "extra_2_double",
    "wheel_up",    "wheel_down",   "wheel_left",    "wheel_right"};

constexpr const char* mouse_axis_names[Win32Mouse::axis_count] = {"mouse", "wheel", "cursor"};

} // namespace

Win32Mouse::Win32Mouse(Allocator& allocator)
    : InputController(allocator), button_events(allocator) {
    type = "win32_mouse";
    name = device_name;
    category = u32(ControllerCategory::mouse);
    set_button_count(button_count);
    set_axis_count(axis_count);
    if (!complete)
        return;
    for (u32 button = 0; button < button_count; ++button)
        set_button_name(button, mouse_button_names[button]);
    for (u32 axis = 0; axis < axis_count; ++axis) {
        set_axis_name(axis, mouse_axis_names[axis]);
        dead_zones[axis] = {DeadZoneMode::raw, 0.0f, 0};
    }
}

void Win32Mouse::on_button_down(u32 button) {
    button_events.push_back({button, 1});
}

void Win32Mouse::on_button_up(u32 button) {
    button_events.push_back({button, 0});
}

void Win32Mouse::on_wheel(const Vector3& notches) {
    // One event presses one wheel button, and horizontal movement wins over vertical. Notches of
    // (0, 3, 0) add 3 to the wheel axis but give a single wheel_up press; an event with x and y
    // both 0 is ignored, whatever its z.
    u32 button;
    if (notches.x > 0.0f)
        button = wheel_right;
    else if (notches.x < 0.0f)
        button = wheel_left;
    else if (notches.y < 0.0f)
        button = wheel_down;
    else if (notches.y > 0.0f)
        button = wheel_up;
    else
        return;
    wheel.x += notches.x;
    wheel.y += notches.y;
    wheel.z += notches.z;
    // The press must be queued before the release, or the button would be left down.
    on_button_down(button);
    on_button_up(button);
}

void Win32Mouse::on_motion(const Vector3& delta) {
    motion.x += delta.x;
    motion.y += delta.y;
    motion.z += delta.z;
}

void Win32Mouse::on_position(i32 x, i32 y) {
    cursor_x = x;
    cursor_y = y;
}

void Win32Mouse::poll(f32) {
    connected = 1;
    for (const MouseButtonEvent& event : button_events)
        if (event.button < button_count)
            apply_button_event(event.button, event.down);
    axis_values[mouse_axis] = motion;
    axis_values[wheel_axis] = wheel;
    axis_values[cursor_axis] = {f32(cursor_x), f32(cursor_y), 0.0f};
    // Reset only after publishing, so the next poll reports just what arrives from here on.
    motion = {0.0f, 0.0f, 0.0f};
    wheel = {0.0f, 0.0f, 0.0f};
    button_events.clear();
}

} // namespace korvalin
