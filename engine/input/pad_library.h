// The pad library: up to four DualShock 4 pads on USB, read without a driver of their own. Its
// discovery thread finds the pads among the HID interfaces every 500 ms, a reader thread per pad
// checks, calibrates and reads it, and an output thread writes the queued rumble and light-bar
// reports. The engine opens one port (1 to 4) per pad controller and reads the newest state of
// the pad claimed into that port's slot.
//
// start_pad_library starts the threads (called by the application before the input manager is
// built); stop_pad_library turns every pad dark and ends every thread (after the input manager is
// gone). The library keeps its own state, threads and C-heap memory; it does not log. Its waits
// go through the input clock (input_clock.h).
//
// Threads: the public functions on the main thread; the library's threads behind them. Failure:
// every function answers a PadResult code; nothing is reported elsewhere, except the message box
// "PadLibrary" when the output semaphore cannot be made.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum PadResult : i32 {
    pad_ok = 0,
    pad_invalid_argument = i32(0x80920001u),
    pad_invalid_handle = i32(0x80920003u),
    pad_port_already_open = i32(0x80920004u),
    pad_not_initialised = i32(0x80920005u),
    pad_colour_refused = i32(0x80920006u),
    pad_internal_failure = i32(0x809200FFu),
};

// Button bits of PadState::buttons.
enum PadButton : u32 {
    pad_share = 0x1,
    pad_l3 = 0x2,
    pad_r3 = 0x4,
    pad_options = 0x8,
    pad_up = 0x10,
    pad_right = 0x20,
    pad_down = 0x40,
    pad_left = 0x80,
    pad_l2 = 0x100,
    pad_r2 = 0x200,
    pad_l1 = 0x400,
    pad_r1 = 0x800,
    pad_triangle = 0x1000,
    pad_circle = 0x2000,
    pad_cross = 0x4000,
    pad_square = 0x8000,
    pad_ps = 0x10000,
    pad_touch_click = 0x100000,
};

struct PadTouch {
    u16 x;
    u16 y;
    u8 id;
};

struct PadState {
    u32 buttons; // share and the PS button never show
    u8 left_x, left_y, right_x, right_y;
    u8 l2, r2;
    f32 orientation[4];      // x, y, z, w
    f32 acceleration[3];     // in g
    f32 angular_velocity[3]; // radians per second
    u8 touch_count;
    PadTouch touches[2];
    u8 connected;
    u64 timestamp; // microseconds
    u8 connection_count;
};

struct PadControllerInformation {
    f32 touch_pad_density;
    u16 touch_pad_width;
    u16 touch_pad_height;
    u8 left_dead_zone;
    u8 right_dead_zone;
    u8 connection_type; // 0: local
    u8 connection_count;
    u8 connected;
};

struct PadVibration {
    u8 large;
    u8 small;
};

struct PadLightBar {
    u8 red, green, blue;
};

i32 pad_init();
void pad_terminate();
// A handle ((generation << 8) + port, at least 0x101) or an error; both reserved arguments must
// be 0.
i32 pad_open(i32 port, i32 reserved1, i32 reserved2);
i32 pad_close(i32 handle);
// The newest state of the pad in the port's slot, or the reset record with connected 0.
i32 pad_read_state(i32 handle, PadState* state);
i32 pad_set_vibration(i32 handle, const PadVibration* vibration);
// A colour with every component below 13 is refused.
i32 pad_set_light_bar(i32 handle, const PadLightBar* colour);
i32 pad_get_controller_information(i32 handle, PadControllerInformation* information);

// Hands add the product name of every pad on the HID interfaces now that the library would read
// (a supported pad whose firmware it accepts, so on USB), or "DualShock 4" when the pad does not
// state one; the pads are opened for the question and closed again, not taken. Needs no start.
void pad_list_readable(void (*add)(const char* product_name, void* context), void* context);

// The application's calls: pad_init's result (which it does not read), and pad_terminate.
i32 start_pad_library();
void stop_pad_library();

} // namespace korvalin
