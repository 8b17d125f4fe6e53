/*
 * Turns the state of one XInput slot into button and axis values and sends the two rumble outputs
 * back. The constructor installs the name tables and dead zones, then runs a first update. From
 * then on poll either counts down to the next try at an absent pad or reads the slot and rewrites
 * the values from what it got. A failed read takes the same path with a zeroed state, so that
 * releasing a lost pad needs no code of its own.
 */
#include "input/xbox_controller.h"

#include <cstdio>

namespace korvalin {

// clang-format off
const char* const gamepad_button_names[XboxController::button_count] = {
    "d_up", "d_down", "d_left", "d_right", "start", "back", "left_thumb", "right_thumb",
    "left_shoulder", "right_shoulder", "left_trigger", "right_trigger", "a", "b", "x", "y"};
// clang-format on
const char* const gamepad_axis_names[XboxController::axis_count] = {"left", "right", "dpad"};
const char* const gamepad_motor_names[2] = {"left", "right"};

namespace {

// XInput's recommended stick dead zones, as fractions of the full range.
constexpr f32 left_stick_dead_zone = 7849.0f / 32767.0f;
constexpr f32 right_stick_dead_zone = 8689.0f / 32767.0f;
constexpr f32 stick_scale = 1.0f / 32767.0f;
constexpr f32 trigger_scale = 1.0f / 255.0f;

// The cast truncates: a share of 0.5 gives 32767.
u16 motor_speed(f32 output) {
    return u16(InputController::motor_share(output) * 65535.0f);
}

} // namespace

// The countdown matters only after a failed read, since xinput_ok starts at 1. The product comes
// before the division: index 3 starts at 3 * 300 / 4 = 225.
XboxController::XboxController(Allocator& allocator, u32 user_index, input::XInputBackend& xinput)
    : InputController(allocator), probe_countdown(i32(user_index) * probe_interval / 4),
      user_index(user_index), xinput_(&xinput) {
    std::snprintf(name_buffer_, sizeof name_buffer_, "Xbox Controller %u", user_index);
    type = "xbox_controller";
    name = name_buffer_;
    category = u32(ControllerCategory::gamepad);
    if (!set_tables(gamepad_button_names, button_count, gamepad_axis_names, axis_count,
                    gamepad_motor_names, 2))
        return;
    dead_zones[left_axis] = {DeadZoneMode::circular, left_stick_dead_zone, 0};
    dead_zones[right_axis] = {DeadZoneMode::circular, right_stick_dead_zone, 0};
    // The first read happens now, so that a pad plugged in at start-up is there in the first
    // frame.
    if (complete)
        update(0.0f);
}

void XboxController::poll(f32) {
    if (!xinput_ok) {
        if (--probe_countdown > 0)
            return;
        probe_countdown = probe_interval;
    }
    // The result picks the path of the next poll: a failure starts the countdown, a success reads
    // again at once.
    u32 result = xinput_->get_state(user_index, &xinput_state);
    xinput_ok = connected = result == input::xinput_success;
    if (!xinput_ok)
        xinput_state = {};

    const input::XInputGamepad& pad = xinput_state.gamepad;
    for (u32 button = 0; button < button_count; ++button) {
        if (button == left_trigger || button == right_trigger)
            continue;
        // The enum follows the bit order of XInput's button mask, so the index is the shift: a is
        // button 12, mask 0x1000. Reordering the enum breaks this. Positions 10 and 11 go to the
        // triggers, which arrive as bytes instead.
        set_button(button, (pad.buttons >> button) & 1u ? 1.0f : 0.0f);
    }
    set_button(left_trigger, f32(pad.left_trigger) * trigger_scale);
    set_button(right_trigger, f32(pad.right_trigger) * trigger_scale);
    // Raw values, with no dead zone taken off here. A reading of -32768 comes out a hair below -1.
    axis_values[left_axis] = {f32(pad.thumb_left_x) * stick_scale,
                              f32(pad.thumb_left_y) * stick_scale, 0.0f};
    axis_values[right_axis] = {f32(pad.thumb_right_x) * stick_scale,
                               f32(pad.thumb_right_y) * stick_scale, 0.0f};
    // Uses the direction buttons set by the loop above, so it must follow it. Opposite directions
    // held together cancel to 0.
    axis_values[dpad_axis] = {button_values[d_right] - button_values[d_left],
                              button_values[d_up] - button_values[d_down], 0.0f};
}

void XboxController::send_output() {
    // Zero speeds are sent even with rumble disabled, because XInput motors keep their last speed
    // until told otherwise.
    input::XInputVibration vibration{0, 0};
    if (rumble_enabled) {
        vibration.left_motor_speed = motor_speed(rumble_motors[0].output);
        vibration.right_motor_speed = motor_speed(rumble_motors[1].output);
    }
    xinput_->set_state(user_index, &vibration);
}

} // namespace korvalin
