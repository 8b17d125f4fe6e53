// Win32Mouse: the mouse fed by the window's events. Button changes are queued as they arrive and
// applied in order by the next poll; raw motion and wheel notches accumulate until then. A wheel
// notch is a press and a release of its wheel button within the frame, a double click adds a
// press and release of the button's "_double" twin.
//
// Axes: "mouse" (the frame's raw motion in device counts, y down as the device reports it),
// "wheel" (the frame's notches: x horizontal, y vertical) and "cursor" (client pixels, y from the
// bottom row; it keeps the last position). All raw. Created by the input manager; main thread
// only. Events for a button the mouse does not have are dropped.
#pragma once

#include "input/input_controller.h"

namespace korvalin {

struct MouseButtonEvent {
    u32 button;
    u8 down;
};

class Win32Mouse final : public InputController {
public:
    static constexpr const char* device_name = "Win32 Mouse";

    enum Button : u32 {
        left,
        right,
        middle,
        extra_1,
        extra_2,
        left_double,
        right_double,
        middle_double,
        extra_1_double,
        extra_2_double,
        wheel_up,
        wheel_down,
        wheel_left,
        wheel_right,
        button_count
    };
    enum Axis : u32 { mouse_axis, wheel_axis, cursor_axis, axis_count };

    explicit Win32Mouse(Allocator& allocator);

    void poll(f32 dt) override;
    void on_button_down(u32 button);
    void on_button_up(u32 button);
    void on_wheel(const Vector3& notches);
    void on_motion(const Vector3& motion);
    void on_position(i32 x, i32 y);

    Array<MouseButtonEvent> button_events; // since the last poll, in order
    Vector3 motion{0.0f, 0.0f, 0.0f};
    Vector3 wheel{0.0f, 0.0f, 0.0f};
    // Signed: while a button is held the cursor is followed beyond the client area.
    i32 cursor_x = 0;
    i32 cursor_y = 0;
};

} // namespace korvalin
