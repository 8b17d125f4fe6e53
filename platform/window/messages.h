// Stands in for the Win32 message vocabulary: message numbers, virtual keys, hit-test codes,
// window styles and the packing of message parameters.
//
// The numbers are the platform's own, so that a window procedure reads like the message table it
// implements and a test can post any message a real desktop would. Constants only; no state.
#pragma once

#include "foundation/types.h"

namespace korvalin::window {

// A window handle. 0 is no window; a handle is never reused within a process, so a stale
// handle reads as "not a window".
using WindowHandle = u64;
constexpr WindowHandle no_window = 0;

struct Message {
    WindowHandle window = no_window;
    u32 id = 0;
    u64 first = 0;  // the message's first parameter (a word-sized value)
    i64 second = 0; // the message's second parameter (a signed, pointer-sized value)
};

namespace msg {
constexpr u32 move = 0x0003;
constexpr u32 size = 0x0005;
constexpr u32 activate = 0x0006;
constexpr u32 set_focus = 0x0007;
constexpr u32 kill_focus = 0x0008;
constexpr u32 paint = 0x000F;
constexpr u32 close = 0x0010;
constexpr u32 set_cursor = 0x0020;
constexpr u32 nc_hit_test = 0x0084;
constexpr u32 sync_paint = 0x0088;
constexpr u32 input = 0x00FF;
constexpr u32 key_down = 0x0100;
constexpr u32 key_up = 0x0101;
constexpr u32 character = 0x0102;
constexpr u32 sys_key_down = 0x0104;
constexpr u32 sys_key_up = 0x0105;
constexpr u32 sys_command = 0x0112;
constexpr u32 mouse_move = 0x0200;
constexpr u32 left_button_down = 0x0201;
constexpr u32 left_button_up = 0x0202;
constexpr u32 left_button_double_click = 0x0203;
constexpr u32 right_button_down = 0x0204;
constexpr u32 right_button_up = 0x0205;
constexpr u32 right_button_double_click = 0x0206;
constexpr u32 middle_button_down = 0x0207;
constexpr u32 middle_button_up = 0x0208;
constexpr u32 middle_button_double_click = 0x0209;
constexpr u32 mouse_wheel = 0x020A;
constexpr u32 x_button_down = 0x020B;
constexpr u32 x_button_up = 0x020C;
constexpr u32 x_button_double_click = 0x020D;
constexpr u32 mouse_horizontal_wheel = 0x020E;
constexpr u32 first_mouse = mouse_move;
constexpr u32 last_mouse = mouse_horizontal_wheel;
constexpr u32 enter_size_move = 0x0231;
constexpr u32 exit_size_move = 0x0232;
} // namespace msg

// First parameter of msg::activate (low word).
namespace activation {
constexpr u32 inactive = 0;
constexpr u32 active = 1;
constexpr u32 click_active = 2;
} // namespace activation

// First parameter of msg::sys_command.
namespace sys_command {
constexpr u64 minimize = 0xF020;
constexpr u64 close = 0xF060;
constexpr u64 key_menu = 0xF100;
constexpr u64 screen_save = 0xF140;
constexpr u64 monitor_power = 0xF170;
} // namespace sys_command

// High word of the first parameter of the extra-button messages.
constexpr u32 x_button_1 = 1;
constexpr u32 x_button_2 = 2;

// One notch of a wheel message.
constexpr i32 wheel_delta = 120;

// First parameter of msg::size.
constexpr u64 size_restored = 0;
constexpr u64 size_minimized = 1;

// Results of msg::nc_hit_test.
namespace hit {
constexpr i64 nowhere = 0;
constexpr i64 client = 1;
constexpr i64 caption = 2;
constexpr i64 size = 4;
constexpr i64 left = 10;
constexpr i64 right = 11;
constexpr i64 top = 12;
constexpr i64 top_left = 13;
constexpr i64 top_right = 14;
constexpr i64 bottom = 15;
constexpr i64 bottom_left = 16;
constexpr i64 bottom_right = 17;
constexpr i64 border = 18;
} // namespace hit

// Virtual keys the engine names; letters and digits are their upper-case ASCII codes.
namespace vk {
constexpr u32 left_button = 0x01;
constexpr u32 right_button = 0x02;
constexpr u32 middle_button = 0x04;
constexpr u32 extra_button_1 = 0x05;
constexpr u32 extra_button_2 = 0x06;
constexpr u32 back = 0x08;
constexpr u32 tab = 0x09;
constexpr u32 return_key = 0x0D;
constexpr u32 shift = 0x10;
constexpr u32 control = 0x11;
constexpr u32 menu = 0x12; // Alt
constexpr u32 escape = 0x1B;
constexpr u32 space = 0x20;
constexpr u32 left_shift = 0xA0;
constexpr u32 right_shift = 0xA1;
constexpr u32 left_control = 0xA2;
constexpr u32 right_control = 0xA3;
constexpr u32 left_menu = 0xA4;
constexpr u32 right_menu = 0xA5;
constexpr u32 left_windows = 0x5B;
constexpr u32 right_windows = 0x5C;
constexpr u32 f4 = 0x73;
constexpr u32 f10 = 0x79;
} // namespace vk

// Window styles.
namespace style {
constexpr u32 popup = 0x80000000;
constexpr u32 child = 0x40000000;
constexpr u32 visible = 0x10000000;
constexpr u32 border = 0x00800000;
constexpr u32 dialog_frame = 0x00400000;
constexpr u32 caption = 0x00C00000; // border | dialog_frame
constexpr u32 system_menu = 0x00080000;
constexpr u32 thick_frame = 0x00040000;
constexpr u32 overlapped_window = 0x00CF0000;
constexpr u32 popup_window = popup | border | system_menu; // 0x80880000
} // namespace style

// Bits of a key message's second parameter.
constexpr i64 make_key_param(u32 repeat, u32 scan_code, bool extended, bool alt_context,
                             bool previous_down, bool releasing) {
    return i64((repeat & 0xFFFF) | ((scan_code & 0xFF) << 16) | (u32(extended) << 24) |
               (u32(alt_context) << 29) | (u32(previous_down) << 30) | (u32(releasing) << 31));
}
constexpr u32 key_repeat(i64 second) {
    return u32(second) & 0xFFFF;
}
constexpr u32 key_scan_code(i64 second) {
    return (u32(second) >> 16) & 0xFF;
}
constexpr bool key_extended(i64 second) {
    return (u32(second) >> 24) & 1;
}
constexpr bool key_alt_context(i64 second) {
    return (u32(second) >> 29) & 1;
}
constexpr bool key_previous_down(i64 second) {
    return (u32(second) >> 30) & 1;
}

// Two signed 16-bit coordinates in one parameter, x low.
constexpr i64 make_point_param(i32 x, i32 y) {
    return i64((u32(x) & 0xFFFF) | ((u32(y) & 0xFFFF) << 16));
}
constexpr i32 point_param_x(i64 second) {
    return i16(u16(u64(second) & 0xFFFF));
}
constexpr i32 point_param_y(i64 second) {
    return i16(u16((u64(second) >> 16) & 0xFFFF));
}
constexpr u32 low_word(u64 value) {
    return u32(value & 0xFFFF);
}
constexpr u32 high_word(u64 value) {
    return u32((value >> 16) & 0xFFFF);
}
constexpr u64 make_word_pair(u32 low, u32 high) {
    return (low & 0xFFFF) | ((high & 0xFFFF) << 16);
}

// msg::input: the first parameter is the device kind of the record, the second the mouse
// motion as two signed 32-bit halves (x low).
constexpr u64 raw_input_mouse = 0;
constexpr u64 raw_input_keyboard = 1;
constexpr i64 make_raw_motion_param(i32 dx, i32 dy) {
    return i64(u64(u32(dx)) | (u64(u32(dy)) << 32));
}
constexpr i32 raw_motion_x(i64 second) {
    return i32(u32(u64(second)));
}
constexpr i32 raw_motion_y(i64 second) {
    return i32(u32(u64(second) >> 32));
}

} // namespace korvalin::window
