// Stands in for the Win32 message vocabulary: message numbers, virtual keys, hit-test codes,
// window styles and the packing of message parameters.
//
// The numbers are the platform's own, so that a window procedure reads like the message table it
// implements and a test can post any message a real desktop would. Constants only; no state.
#pragma once

#include <cstdint>

namespace korvalin::window {

// A window handle. 0 is no window; a handle is never reused within a process, so a stale
// handle reads as "not a window".
using WindowHandle = uint64_t;
constexpr WindowHandle no_window = 0;

struct Message {
    WindowHandle window = no_window;
    uint32_t id = 0;
    uint64_t first = 0; // the message's first parameter (a word-sized value)
    int64_t second = 0; // the message's second parameter (a signed, pointer-sized value)
};

namespace msg {
constexpr uint32_t move = 0x0003;
constexpr uint32_t size = 0x0005;
constexpr uint32_t activate = 0x0006;
constexpr uint32_t set_focus = 0x0007;
constexpr uint32_t kill_focus = 0x0008;
constexpr uint32_t paint = 0x000F;
constexpr uint32_t close = 0x0010;
constexpr uint32_t set_cursor = 0x0020;
constexpr uint32_t nc_hit_test = 0x0084;
constexpr uint32_t sync_paint = 0x0088;
constexpr uint32_t input = 0x00FF;
constexpr uint32_t key_down = 0x0100;
constexpr uint32_t key_up = 0x0101;
constexpr uint32_t character = 0x0102;
constexpr uint32_t sys_key_down = 0x0104;
constexpr uint32_t sys_key_up = 0x0105;
constexpr uint32_t sys_command = 0x0112;
constexpr uint32_t mouse_move = 0x0200;
constexpr uint32_t left_button_down = 0x0201;
constexpr uint32_t left_button_up = 0x0202;
constexpr uint32_t left_button_double_click = 0x0203;
constexpr uint32_t right_button_down = 0x0204;
constexpr uint32_t right_button_up = 0x0205;
constexpr uint32_t right_button_double_click = 0x0206;
constexpr uint32_t middle_button_down = 0x0207;
constexpr uint32_t middle_button_up = 0x0208;
constexpr uint32_t middle_button_double_click = 0x0209;
constexpr uint32_t mouse_wheel = 0x020A;
constexpr uint32_t x_button_down = 0x020B;
constexpr uint32_t x_button_up = 0x020C;
constexpr uint32_t x_button_double_click = 0x020D;
constexpr uint32_t mouse_horizontal_wheel = 0x020E;
constexpr uint32_t first_mouse = mouse_move;
constexpr uint32_t last_mouse = mouse_horizontal_wheel;
constexpr uint32_t enter_size_move = 0x0231;
constexpr uint32_t exit_size_move = 0x0232;
} // namespace msg

// First parameter of msg::activate (low word).
namespace activation {
constexpr uint32_t inactive = 0;
constexpr uint32_t active = 1;
constexpr uint32_t click_active = 2;
} // namespace activation

// First parameter of msg::sys_command.
namespace sys_command {
constexpr uint64_t minimize = 0xF020;
constexpr uint64_t close = 0xF060;
constexpr uint64_t key_menu = 0xF100;
constexpr uint64_t screen_save = 0xF140;
constexpr uint64_t monitor_power = 0xF170;
} // namespace sys_command

// High word of the first parameter of the extra-button messages.
constexpr uint32_t x_button_1 = 1;
constexpr uint32_t x_button_2 = 2;

// One notch of a wheel message.
constexpr int32_t wheel_delta = 120;

// First parameter of msg::size.
constexpr uint64_t size_restored = 0;
constexpr uint64_t size_minimized = 1;

// Results of msg::nc_hit_test.
namespace hit {
constexpr int64_t nowhere = 0;
constexpr int64_t client = 1;
constexpr int64_t caption = 2;
constexpr int64_t size = 4;
constexpr int64_t left = 10;
constexpr int64_t right = 11;
constexpr int64_t top = 12;
constexpr int64_t top_left = 13;
constexpr int64_t top_right = 14;
constexpr int64_t bottom = 15;
constexpr int64_t bottom_left = 16;
constexpr int64_t bottom_right = 17;
constexpr int64_t border = 18;
} // namespace hit

// Virtual keys the engine names; letters and digits are their upper-case ASCII codes.
namespace vk {
constexpr uint32_t left_button = 0x01;
constexpr uint32_t right_button = 0x02;
constexpr uint32_t middle_button = 0x04;
constexpr uint32_t extra_button_1 = 0x05;
constexpr uint32_t extra_button_2 = 0x06;
constexpr uint32_t back = 0x08;
constexpr uint32_t tab = 0x09;
constexpr uint32_t return_key = 0x0D;
constexpr uint32_t shift = 0x10;
constexpr uint32_t control = 0x11;
constexpr uint32_t menu = 0x12; // Alt
constexpr uint32_t escape = 0x1B;
constexpr uint32_t space = 0x20;
constexpr uint32_t left_shift = 0xA0;
constexpr uint32_t right_shift = 0xA1;
constexpr uint32_t left_control = 0xA2;
constexpr uint32_t right_control = 0xA3;
constexpr uint32_t left_menu = 0xA4;
constexpr uint32_t right_menu = 0xA5;
constexpr uint32_t left_windows = 0x5B;
constexpr uint32_t right_windows = 0x5C;
constexpr uint32_t f4 = 0x73;
constexpr uint32_t f10 = 0x79;
} // namespace vk

// Window styles.
namespace style {
constexpr uint32_t popup = 0x80000000;
constexpr uint32_t child = 0x40000000;
constexpr uint32_t visible = 0x10000000;
constexpr uint32_t border = 0x00800000;
constexpr uint32_t dialog_frame = 0x00400000;
constexpr uint32_t caption = 0x00C00000; // border | dialog_frame
constexpr uint32_t system_menu = 0x00080000;
constexpr uint32_t thick_frame = 0x00040000;
constexpr uint32_t overlapped_window = 0x00CF0000;
constexpr uint32_t popup_window = popup | border | system_menu; // 0x80880000
} // namespace style

// Bits of a key message's second parameter.
constexpr int64_t make_key_param(uint32_t repeat, uint32_t scan_code, bool extended,
                                 bool alt_context, bool previous_down, bool releasing) {
    return int64_t((repeat & 0xFFFF) | ((scan_code & 0xFF) << 16) | (uint32_t(extended) << 24) |
                   (uint32_t(alt_context) << 29) | (uint32_t(previous_down) << 30) |
                   (uint32_t(releasing) << 31));
}
constexpr uint32_t key_repeat(int64_t second) {
    return uint32_t(second) & 0xFFFF;
}
constexpr uint32_t key_scan_code(int64_t second) {
    return (uint32_t(second) >> 16) & 0xFF;
}
constexpr bool key_extended(int64_t second) {
    return (uint32_t(second) >> 24) & 1;
}
constexpr bool key_alt_context(int64_t second) {
    return (uint32_t(second) >> 29) & 1;
}
constexpr bool key_previous_down(int64_t second) {
    return (uint32_t(second) >> 30) & 1;
}

// Two signed 16-bit coordinates in one parameter, x low.
constexpr int64_t make_point_param(int32_t x, int32_t y) {
    return int64_t((uint32_t(x) & 0xFFFF) | ((uint32_t(y) & 0xFFFF) << 16));
}
constexpr int32_t point_param_x(int64_t second) {
    return int16_t(uint16_t(uint64_t(second) & 0xFFFF));
}
constexpr int32_t point_param_y(int64_t second) {
    return int16_t(uint16_t((uint64_t(second) >> 16) & 0xFFFF));
}
constexpr uint32_t low_word(uint64_t value) {
    return uint32_t(value & 0xFFFF);
}
constexpr uint32_t high_word(uint64_t value) {
    return uint32_t((value >> 16) & 0xFFFF);
}
constexpr uint64_t make_word_pair(uint32_t low, uint32_t high) {
    return (low & 0xFFFF) | ((high & 0xFFFF) << 16);
}

// msg::input: the first parameter is the device kind of the record, the second the mouse
// motion as two signed 32-bit halves (x low).
constexpr uint64_t raw_input_mouse = 0;
constexpr uint64_t raw_input_keyboard = 1;
constexpr int64_t make_raw_motion_param(int32_t dx, int32_t dy) {
    return int64_t(uint64_t(uint32_t(dx)) | (uint64_t(uint32_t(dy)) << 32));
}
constexpr int32_t raw_motion_x(int64_t second) {
    return int32_t(uint32_t(uint64_t(second)));
}
constexpr int32_t raw_motion_y(int64_t second) {
    return int32_t(uint32_t(uint64_t(second) >> 32));
}

} // namespace korvalin::window
