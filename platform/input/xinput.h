// Stands in for XInput: the state and vibration of up to four game pads by user index, with
// XInput's records, button bits and results.
//
// The default backend stands on SDL's game controllers: each one SDL recognises takes the first
// free user index when the device list is refreshed and keeps it until it is removed. Triggers
// read 0 to 255, sticks -32767 to 32767 with y up, and the packet number changes whenever the
// state does. Vibration drives SDL's low- and high-frequency rumble. Pads with the DualShock 4's
// ids are never given an index: the engine's own pad library reads them.
//
// A test installs a backend of its own (tests/support/doubles/) before the input manager is
// built; the manager keeps the backend it found. Main thread only. Failure: every call answers
// xinput_not_connected for an index without a pad or outside 0 to 3; nothing is logged.
#pragma once

#include <cstdint>

namespace korvalin::input {

constexpr uint32_t xinput_user_count = 4;
constexpr uint32_t xinput_success = 0;
constexpr uint32_t xinput_not_connected = 1167;

// Button bits of XInputGamepad::buttons.
constexpr uint16_t xinput_dpad_up = 0x0001;
constexpr uint16_t xinput_dpad_down = 0x0002;
constexpr uint16_t xinput_dpad_left = 0x0004;
constexpr uint16_t xinput_dpad_right = 0x0008;
constexpr uint16_t xinput_start = 0x0010;
constexpr uint16_t xinput_back = 0x0020;
constexpr uint16_t xinput_left_thumb = 0x0040;
constexpr uint16_t xinput_right_thumb = 0x0080;
constexpr uint16_t xinput_left_shoulder = 0x0100;
constexpr uint16_t xinput_right_shoulder = 0x0200;
constexpr uint16_t xinput_a = 0x1000;
constexpr uint16_t xinput_b = 0x2000;
constexpr uint16_t xinput_x = 0x4000;
constexpr uint16_t xinput_y = 0x8000;

struct XInputGamepad {
    uint16_t buttons;
    uint8_t left_trigger;
    uint8_t right_trigger;
    int16_t thumb_left_x;
    int16_t thumb_left_y;
    int16_t thumb_right_x;
    int16_t thumb_right_y;
};
static_assert(sizeof(XInputGamepad) == 12);

struct XInputState {
    uint32_t packet_number;
    XInputGamepad gamepad;
};
static_assert(sizeof(XInputState) == 16);

// Motor speeds 0 to 65535: left the low-frequency motor, right the high-frequency one.
struct XInputVibration {
    uint16_t left_motor_speed;
    uint16_t right_motor_speed;
};

class XInputBackend {
public:
    virtual ~XInputBackend() = default;
    virtual uint32_t get_state(uint32_t user_index, XInputState* state) = 0;
    virtual uint32_t set_state(uint32_t user_index, XInputVibration* vibration) = 0;
};

// The installed backend: SDL's unless a test installed another.
XInputBackend& xinput_backend();
// Installs backend (null puts SDL's back) and returns the one installed before.
XInputBackend* set_xinput_backend(XInputBackend* backend);

// The SDL backend's user indices follow the device list: pads that went away free their index,
// new ones take the first free index. Called by the device refresh (sdl_game_devices.h).
void refresh_xinput_slots();
// Closes every pad the SDL backend holds.
void release_xinput_slots();

} // namespace korvalin::input
