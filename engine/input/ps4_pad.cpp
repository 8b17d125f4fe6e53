/*
 * Drives one pad through a pad library handle. The constructor fills the name tables, then opens
 * the port; from then on poll reads a fresh state into the button and axis values, while
 * send_output and set_light_bar write back through the same handle. A negative handle is the
 * shared sign of no open port, and those three methods check it first. The tables are indexed by
 * the header's enums, so both must change together.
 */
#include "input/ps4_pad.h"

#include "input/pad_library.h"

#include <cstdio>

namespace korvalin {

namespace {

constexpr const char* ps4_button_names[Ps4Pad::button_count] = {
    "l1", "l3",    "r1",   "r3",   "triangle", "circle", "cross", "square",
    "up", "right", "down", "left", "options",  "touch",  "l2",    "r2"};

// Digital buttons only, in enum order from l1 to touch. The array ends where l2 begins because the
// two triggers are analog; poll's loop has the same bound, so a digital button placed after l2
// would not be read.
constexpr u32 ps4_button_bits[Ps4Pad::l2] = {
    pad_l1,     pad_l3, pad_r1,    pad_r3,   pad_triangle, pad_circle,  pad_cross,
    pad_square, pad_up, pad_right, pad_down, pad_left,     pad_options, pad_touch_click};

constexpr const char* ps4_axis_names[Ps4Pad::axis_count] = {"dpad",
                                                            "left",
                                                            "right",
                                                            "orientation_forward",
                                                            "orientation_right",
                                                            "orientation_up",
                                                            "acceleration",
                                                            "angular_velocity",
                                                            "touch_1",
                                                            "touch_2"};

// Maps 127 to 0, 255 to 1 and 0 to about -0.992, so the result stays within -1 and 1 without a
// clamp.
f32 stick(u8 value) {
    return (f32(value) - 127.0f) / 128.0f;
}

// Adding 0.5 turns the cast's truncation into rounding: a share of 0.5 gives 127.5, then 128.
u8 motor_byte(f32 output) {
    return u8(InputController::motor_share(output) * 255.0f + 0.5f);
}

f32 bit(u32 buttons, u32 mask) {
    return buttons & mask ? 1.0f : 0.0f;
}

} // namespace

Ps4Pad::Ps4Pad(Allocator& allocator, i32 pad_index)
    : InputController(allocator), pad_index(pad_index) {
    std::snprintf(name_buffer_, sizeof name_buffer_, "PS4 Pad %d", pad_index);
    type = "ps4_pad";
    name = name_buffer_;
    category = u32(ControllerCategory::gamepad);
    constexpr const char* motor_names[2] = {"small", "large"};
    // When the tables can't be set up the port is not opened; handle stays -1 and poll reports the
    // pad as disconnected.
    if (!set_tables(ps4_button_names, button_count, ps4_axis_names, axis_count, motor_names, 2))
        return;
    // Set before open_port, which replaces these sizes with the pad's own; they remain when its
    // query fails.
    dead_zones[left_axis] = {DeadZoneMode::circular, 0.0f, 0};
    dead_zones[right_axis] = {DeadZoneMode::circular, 0.0f, 0};
    open_port(pad_index + 1);
}

Ps4Pad::~Ps4Pad() {
    close_port();
}

void Ps4Pad::close_port() {
    // Without this return a second close would overwrite previous_user_id_ with 0.
    if (handle < 0)
        return;
    pad_close(handle);
    previous_user_id_ = user_id_;
    user_id_ = 0;
    controller_type_ = no_controller;
    handle = -1;
}

void Ps4Pad::open_port(i32 port) {
    close_port();
    handle = pad_open(port, 0, 0);
    user_id_ = port;
    PadControllerInformation information{};
    if (pad_get_controller_information(handle, &information) != pad_ok)
        return;
    controller_type_ = information.connection_type;
    const u8 sizes[2] = {information.left_dead_zone, information.right_dead_zone};
    const u32 sticks[2] = {left_axis, right_axis};
    for (u32 i = 0; i < 2; ++i) {
        // Dividing by 128 puts the size on the scale of stick(): 13 becomes about 0.102.
        DeadZone& zone = dead_zones[sticks[i]];
        if (!zone.set_by_script)
            zone = {DeadZoneMode::circular, f32(sizes[i]) / 128.0f, 0};
    }
}

void Ps4Pad::poll(f32) {
    if (handle < 0) {
        controller_type_ = no_controller;
        connected = 0;
        return;
    }
    // Zeroed first, so a read that fills in nothing counts as disconnected.
    PadState state{};
    pad_read_state(handle, &state);
    connected = state.connected;
    if (!connected) {
        controller_type_ = no_controller;
        return;
    }
    PadControllerInformation information{};
    pad_get_controller_information(handle, &information);
    controller_type_ = information.connection_type;

    for (u32 button = 0; button < l2; ++button)
        set_button(button, bit(state.buttons, ps4_button_bits[button]));
    set_button(l2, f32(state.l2) * (1.0f / 255.0f));
    set_button(r2, f32(state.r2) * (1.0f / 255.0f));

    u32 b = state.buttons;
    // Opposite directions cancel to 0; a diagonal gives 1 on both axes, so its length is about
    // 1.41.
    axis_values[dpad_axis] = {bit(b, pad_right) - bit(b, pad_left),
                              bit(b, pad_up) - bit(b, pad_down), 0.0f};
    // Subtracting from 255 reverses the vertical direction: a raw 0 becomes 1.0 and a raw 255
    // about -0.992.
    axis_values[left_axis] = {stick(state.left_x), stick(u8(255 - state.left_y)), 0.0f};
    axis_values[right_axis] = {stick(state.right_x), stick(u8(255 - state.right_y)), 0.0f};

    f32 x = state.orientation[0], y = state.orientation[1], z = state.orientation[2],
        w = state.orientation[3];
    f32 n = x * x + y * y + z * z + w * w;
    if (n > 0.00001f) {
        // Dividing by the squared length means the quaternion need not be normalised. The three
        // results are the rotated x, y and z axes: (0, 0, 1, 1) has n = 2 and s = 1, giving right
        // (0, 1, 0) and forward (-1, 0, 0), a quarter turn about z.
        f32 s = 2.0f / n;
        axis_values[orientation_right] = {1 - s * (y * y + z * z), s * (x * y + w * z),
                                          s * (x * z - w * y)};
        axis_values[orientation_forward] = {s * (x * y - w * z), 1 - s * (x * x + z * z),
                                            s * (y * z + w * x)};
        axis_values[orientation_up] = {s * (x * z + w * y), s * (y * z - w * x),
                                       1 - s * (x * x + y * y)};
    } else {
        // A quaternion near zero holds no usable rotation, so the unrotated axes are published.
        axis_values[orientation_right] = {1, 0, 0};
        axis_values[orientation_forward] = {0, 1, 0};
        axis_values[orientation_up] = {0, 0, 1};
    }
    axis_values[acceleration] = {state.acceleration[0], state.acceleration[1],
                                 state.acceleration[2]};
    axis_values[angular_velocity] = {state.angular_velocity[0], state.angular_velocity[1],
                                     state.angular_velocity[2]};
    // A reported size of 0 would divide by zero; 1 passes the raw coordinates through instead.
    f32 width = information.touch_pad_width ? f32(information.touch_pad_width) : 1.0f;
    f32 height = information.touch_pad_height ? f32(information.touch_pad_height) : 1.0f;
    for (u32 t = 0; t < 2; ++t) {
        // Positions are fractions of the touch area, 960 of 1920 giving 0.5. The id -1 marks an
        // empty slot, which a position of (0, 0) alone could not.
        axis_values[touch_1 + t] = t < state.touch_count ? Vector3{f32(state.touches[t].x) / width,
                                                                   f32(state.touches[t].y) / height,
                                                                   f32(state.touches[t].id)}
                                                         : Vector3{0.0f, 0.0f, -1.0f};
    }
}

void Ps4Pad::send_output() {
    if (handle < 0)
        return;
    // With rumble disabled the zeros are still sent, so motors started by an earlier call stop.
    // The indices below follow motor_names: 0 is small, 1 is large.
    PadVibration vibration{0, 0};
    if (rumble_enabled) {
        vibration.large = motor_byte(rumble_motors[1].output);
        vibration.small = motor_byte(rumble_motors[0].output);
    }
    pad_set_vibration(handle, &vibration);
}

void Ps4Pad::set_light_bar(u32 rgb) {
    if (handle < 0)
        return;
    // Each cast keeps the low 8 bits, so the top byte is ignored: 0xFF8000 gives 255, 128 and 0.
    PadLightBar colour{u8(rgb >> 16), u8(rgb >> 8), u8(rgb)};
    pad_set_light_bar(handle, &colour);
}

} // namespace korvalin
