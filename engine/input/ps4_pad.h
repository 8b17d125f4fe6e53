// Ps4Pad: the controller of one DualShock 4 pad, reading port pad index + 1 of the pad library
// (pad_library.h). Every poll turns the library's newest state into 16 buttons (the triggers
// analog), the sticks with the pad's own circular dead zones, the direction pad, the orientation
// rows, acceleration, angular velocity and two touches; the motors "small" and "large" and the
// light bar go back to the pad.
//
// The port stays open for the controller's life; whether a pad is behind it is the library's
// affair. An unplugged pad reports connected 0 and keeps its last values, without released edges.
//
// Created by the input manager on its allocator, after the library started; main thread only.
// Failure: a port that cannot be opened leaves a negative handle, and the controller then stays
// disconnected and sends nothing; refused colours and vibrations are dropped.
#pragma once

#include "input/input_controller.h"

namespace korvalin {

class Ps4Pad final : public InputController {
public:
    enum Button : u32 {
        l1,
        l3,
        r1,
        r3,
        triangle,
        circle,
        cross,
        square,
        up,
        right,
        down,
        left,
        options,
        touch,
        l2,
        r2,
        button_count
    };
    enum Axis : u32 {
        dpad_axis,
        left_axis,
        right_axis,
        orientation_forward,
        orientation_right,
        orientation_up,
        acceleration,
        angular_velocity,
        touch_1,
        touch_2,
        axis_count
    };
    static constexpr u8 no_controller = 255;

    Ps4Pad(Allocator& allocator, i32 pad_index);
    ~Ps4Pad() override;

    // Closes the open port (remembering its user id) and opens port; sticks whose dead zone no
    // script set take the pad's.
    void open_port(i32 port);
    void poll(f32 dt) override;
    void send_output() override;
    // 0x00RRGGBB.
    void set_light_bar(u32 rgb);

    i32 user_id() const { return user_id_; }
    i32 previous_user_id() const { return previous_user_id_; }
    u8 controller_type() const { return controller_type_; }

    i32 pad_index;
    i32 handle = -1;

private:
    void close_port();

    u8 controller_type_ = no_controller;
    i32 user_id_ = 0;
    i32 previous_user_id_ = 0;
    char name_buffer_[16];
};

} // namespace korvalin
