// DirectInputController: one of up to four pads for game controllers that are neither XInput
// nor DualShock 4 pads: joysticks, wheels and pads of any make. Such a device has no fixed
// layout, so every axis, button and point-of-view hat of it becomes a numbered virtual control,
// and the game's scripts map virtual controls onto the pad's 16 named buttons and 3 axes. A
// freshly assigned device moves nothing until a script maps its controls.
//
// A controller is free (no device) or assigned: DirectInput's enumeration (direct_input.h) gives
// it the first attached device no other controller holds; a failed poll or state read (the device
// was unplugged) frees it again. It registers itself with the DirectInput module while it lives.
//
// Created by the input manager on its allocator; main thread only. Failure: each failed step of
// an assignment is logged under "DirectInput" with DirectInput's result text and leaves the
// controller free. A virtual control index past the list answers as a controller without a
// device does. A mapping onto a button or axis the pad does not have is refused and logged.
#pragma once

#include "input/input_controller.h"
#include "platform/input/directinput8.h"

namespace korvalin {

// How a virtual control's value is computed from its object's raw value.
enum VirtualControlKind : i16 {
    virtual_button = 0,
    virtual_dpad_up = 1,
    virtual_dpad_down = 2,
    virtual_dpad_left = 3,
    virtual_dpad_right = 4,
    virtual_axis_pos = 5,
    virtual_axis_neg = 6,
};

// What a mapped virtual control drives on the pad.
enum ControlBinding : i16 {
    control_button = 0,
    control_axis_x_pos = 1,
    control_axis_x_neg = 2,
    control_axis_y_pos = 3,
    control_axis_y_neg = 4,
};

struct DeviceObject {
    u32 type;   // DirectInput's object type bits
    u32 offset; // the object's offset in the device's own layout
    char name[input::directinput_name_size];
};

struct VirtualControl {
    i16 kind;
    i32 raw_index; // index into raw_state
    i16 binding;
    i32 target; // a button index for control_button, an axis index otherwise; -1: not mapped
    i16 from;
    i16 to;
};

class DirectInputController final : public InputController {
public:
    // Named as an Xbox pad's.
    static constexpr u32 button_count = 16;
    static constexpr u32 axis_count = 3;
    static constexpr i32 unmapped = -1;

    DirectInputController(Allocator& allocator, i32 pad_index);
    ~DirectInputController() override;

    // Releases what the controller holds, then makes, describes, formats and acquires the
    // device with that instance and reads it once. False, with the controller free, on failure.
    bool assign_device(const input::Guid& instance);
    void release_device();
    bool has_device() const { return device != nullptr; }

    void poll(f32 dt) override;

    // Makes the device's current position the rest value of every control.
    void capture_rest_values();
    f32 virtual_control_value(u32 index) const;
    i32 virtual_control_raw(u32 index) const;
    i16 virtual_control_kind(u32 index) const;
    i32 virtual_control_target(u32 index) const;
    const char* virtual_control_name(u32 index) const;
    // Outputs untouched without a device.
    void virtual_control_range(u32 index, i16& from, i16& to) const;
    // Buttons and axes keep their mapping when from is 0; hats store it whatever from is.
    void configure_virtual_control(i32 target, u32 index, i16 binding, i16 from, i16 to);
    void reset_virtual_controls();
    // Appends the index of every control with that target and binding, in index order.
    void find_virtual_controls(i32 target, i16 binding, Array<u32>& out) const;

    i32 pad_index;
    input::Guid instance_guid{};
    input::Guid product_guid{};
    char instance_guid_text[40] = {};
    char product_guid_text[40] = {};
    char display_name[input::directinput_name_size] = {};
    input::DirectInputDevice* device = nullptr;
    Array<DeviceObject> objects; // sorted by offset
    Array<VirtualControl> virtual_controls;
    i32 raw_count = 0;
    i32* raw_state = nullptr; // one value per object

private:
    const VirtualControl* control(u32 index) const;
    // Polls the device and reads its state into raw_state; on failure logs, releases the device
    // and answers false.
    bool read_device();
    bool fail(const char* format, input::DirectInputResult result);
};

// The text of a DirectInput result for the log; other values read "Unknown error (%d)".
const char* directinput_result_text(input::DirectInputResult result);
// The GUID as DirectInput writes it: "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
void format_guid(const input::Guid& guid, char (&text)[40]);

} // namespace korvalin
