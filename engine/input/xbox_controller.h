// XboxController: the pad at one XInput user index (0 to 3), read every update while present.
// Triggers become the analog buttons "left_trigger" and "right_trigger", the sticks the axes
// "left" and "right" with XInput's standard circular dead zones, the direction pad also the raw
// axis "dpad"; the motors "left" (low frequency) and "right" (high frequency) rumble it.
//
// An absent pad is tried again only every 300 updates, the four user indices on staggered
// updates (index x 75 after the first failure), so that empty slots cost one platform call per
// 300 frames each and never on the same frame. Every pad is read once while it is built.
//
// Created by the input manager on its allocator with the XInput backend the manager found; main
// thread only. Failure: a failed read is the normal sign of an absent pad: everything is released
// and centred in that update, nothing is reported. The result of a vibration is ignored.
#pragma once

#include "input/input_controller.h"
#include "platform/input/xinput.h"

namespace korvalin {

class XboxController final : public InputController {
public:
    enum Button : u32 {
        d_up,
        d_down,
        d_left,
        d_right,
        start,
        back,
        left_thumb,
        right_thumb,
        left_shoulder,
        right_shoulder,
        left_trigger,
        right_trigger,
        a,
        b,
        x,
        y,
        button_count
    };
    enum Axis : u32 { left_axis, right_axis, dpad_axis, axis_count };
    // Updates between two tries at an absent pad.
    static constexpr i32 probe_interval = 300;

    XboxController(Allocator& allocator, u32 user_index, input::XInputBackend& xinput);

    void poll(f32 dt) override;
    void send_output() override;

    input::XInputState xinput_state{};
    i32 probe_countdown;
    u32 user_index;
    u8 xinput_ok = 1;

private:
    input::XInputBackend* xinput_;
    char name_buffer_[24];
};

// The names of the buttons and axes of an Xbox pad, which every pad without a layout of its own
// (DirectInput's) takes too.
extern const char* const gamepad_button_names[XboxController::button_count];
extern const char* const gamepad_axis_names[XboxController::axis_count];
extern const char* const gamepad_motor_names[2];

} // namespace korvalin
