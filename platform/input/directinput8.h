// Stands in for DirectInput 8: the interface that lists attached game controllers and makes
// devices of them, the devices with their objects (axes, point-of-view hats, buttons), data
// formats, properties, cooperative level, acquisition, polling and state, with DirectInput's
// type bits, records and result codes. Also stands in for the system query that tells an XInput
// pad from other game controllers.
//
// The default backend stands on SDL's joysticks. Instance GUIDs are unique per attachment (a
// device plugged in again gets a new one); product GUIDs carry SDL's vendor and product ids in
// DirectInput's form. A device's objects come axes first, then hats, then buttons. Axes read in
// the range set (-32768..32767 before one is set), hats in hundredths of a degree clockwise from
// up (0xFFFFFFFF centred), buttons 0x80 or 0. Devices are interrupt-driven in DirectInput's
// terms: their state changes when the main thread refreshes the device list
// (sdl_game_devices.h), and poll answers directinput_no_effect. A removed device fails its poll
// and its state read with directinput_input_lost. Every game controller SDL recognises counts as
// an XInput pad; the XInput layer serves it.
//
// A test installs a backend of its own (tests/support/doubles/) before DirectInput is set up.
// Threads: enum_devices and is_xinput_device may run on any thread (SDL's device list is read
// under its joystick lock); everything else on the main thread. Failure: result codes, nothing
// logged.
#pragma once

#include "platform/os/guid.h"

#include <cstdint>

namespace korvalin::input {

using Guid = os::Guid;
using DirectInputResult = int32_t;

constexpr uint32_t directinput_version = 0x0800;

constexpr DirectInputResult directinput_ok = 0;
// Success with nothing done: poll of a device that needs none, acquire of an acquired device.
constexpr DirectInputResult directinput_no_effect = 1;
constexpr DirectInputResult directinput_no_interface = int32_t(0x80004002u);
constexpr DirectInputResult directinput_device_not_registered = int32_t(0x80040154u);
constexpr DirectInputResult directinput_other_app_has_priority = int32_t(0x80070005u);
constexpr DirectInputResult directinput_not_acquired = int32_t(0x8007000Cu);
constexpr DirectInputResult directinput_out_of_memory = int32_t(0x8007000Eu);
constexpr DirectInputResult directinput_not_initialized = int32_t(0x80070015u);
constexpr DirectInputResult directinput_input_lost = int32_t(0x8007001Eu);
constexpr DirectInputResult directinput_invalid_param = int32_t(0x80070057u);
constexpr DirectInputResult directinput_acquired = int32_t(0x80070055u);
constexpr DirectInputResult directinput_old_version = int32_t(0x8007047Eu);
constexpr DirectInputResult directinput_beta_version = int32_t(0x80070481u);
constexpr DirectInputResult directinput_not_found = int32_t(0x80070002u);

// The device class of game controllers, and the enumeration of attached devices only.
constexpr uint32_t device_class_game_controller = 4;
constexpr uint32_t enum_attached_only = 0x1;

// Device types, the low byte of DeviceInstance::device_type.
constexpr uint32_t device_type_mouse = 0x12;
constexpr uint32_t device_type_keyboard = 0x13;
constexpr uint32_t device_type_joystick = 0x14;
constexpr uint32_t device_type_gamepad = 0x15;
constexpr uint32_t device_type_driving = 0x16;
constexpr uint32_t device_type_flight = 0x17;
constexpr uint32_t device_type_supplemental = 0x1C;

// Object type bits; the object's instance number is in bits 8 to 23.
constexpr uint32_t object_relative_axis = 0x01;
constexpr uint32_t object_absolute_axis = 0x02;
constexpr uint32_t object_axis = 0x03;
constexpr uint32_t object_push_button = 0x04;
constexpr uint32_t object_toggle_button = 0x08;
constexpr uint32_t object_button = 0x0C;
constexpr uint32_t object_pov = 0x10;
constexpr uint32_t object_all = 0;
constexpr uint32_t object_instance_mask = 0x00FFFF00;
constexpr uint32_t object_instance(uint32_t type) {
    return (type & object_instance_mask) >> 8;
}
constexpr uint32_t make_object_instance(uint32_t instance) {
    return (instance << 8) & object_instance_mask;
}

// Cooperative levels.
constexpr uint32_t cooperative_exclusive = 0x1;
constexpr uint32_t cooperative_nonexclusive = 0x2;
constexpr uint32_t cooperative_foreground = 0x4;
constexpr uint32_t cooperative_background = 0x8;

// Data format flags: axes report absolute positions.
constexpr uint32_t data_format_absolute_axes = 0x1;

// A hat with no direction.
constexpr uint32_t pov_centred = 0xFFFFFFFFu;

constexpr uint32_t directinput_name_size = 260;

struct DeviceInstance {
    Guid instance;
    Guid product;
    uint32_t device_type;
    char instance_name[directinput_name_size];
    char product_name[directinput_name_size];
};

struct DeviceCapabilities {
    uint32_t device_type;
    uint32_t axes;
    uint32_t buttons;
    uint32_t povs;
};

struct DeviceObjectInstance {
    uint32_t offset; // in the device's own state layout
    uint32_t type;
    char name[directinput_name_size];
};

// One field of a data format: the object of this type (kind bits and instance) lands at offset.
struct ObjectDataFormat {
    uint32_t offset;
    uint32_t type;
};

struct DataFormat {
    uint32_t flags;
    uint32_t data_size; // a multiple of 4
    uint32_t object_count;
    const ObjectDataFormat* objects;
};

// Return true to go on to the next entry.
using EnumDevicesCallback = bool (*)(const DeviceInstance& device, void* context);
using EnumObjectsCallback = bool (*)(const DeviceObjectInstance& object, void* context);

class DirectInputDevice {
public:
    virtual DirectInputResult get_device_info(DeviceInstance* info) = 0;
    virtual DirectInputResult get_capabilities(DeviceCapabilities* capabilities) = 0;
    // Objects of any of the kinds in type_filter (object_all: every object), in offset order.
    virtual DirectInputResult enum_objects(EnumObjectsCallback callback, void* context,
                                           uint32_t type_filter) = 0;
    // Refused (directinput_acquired) while acquired; every field must name an object of the
    // device and fit in data_size.
    virtual DirectInputResult set_data_format(const DataFormat& format) = 0;
    // The axis named by object_type (its kind bits and instance).
    virtual DirectInputResult set_range(uint32_t object_type, int32_t minimum, int32_t maximum) = 0;
    // In hundredths of a percent of the range around its centre, 0 to 10000.
    virtual DirectInputResult set_dead_zone(uint32_t object_type, uint32_t dead_zone) = 0;
    // One of exclusive and nonexclusive with one of foreground and background.
    virtual DirectInputResult set_cooperative_level(uint64_t window, uint32_t flags) = 0;
    virtual DirectInputResult acquire() = 0;
    virtual DirectInputResult unacquire() = 0;
    virtual DirectInputResult poll() = 0;
    // size must be the data format's size.
    virtual DirectInputResult get_device_state(uint32_t size, void* state) = 0;
    // Gives the device up; it must not be used after.
    virtual void release() = 0;

protected:
    ~DirectInputDevice() = default;
};

class DirectInput {
public:
    virtual DirectInputResult enum_devices(uint32_t device_class, EnumDevicesCallback callback,
                                           void* context, uint32_t flags) = 0;
    virtual DirectInputResult create_device(const Guid& instance, DirectInputDevice** device) = 0;
    // Whether the device with that instance is an XInput pad.
    virtual bool is_xinput_device(const Guid& instance) = 0;
    virtual void release() = 0;

protected:
    ~DirectInput() = default;
};

// The installed backend's interface for that version (only directinput_version is known:
// directinput_old_version below it, directinput_beta_version above).
DirectInputResult directinput_create(uint32_t version, DirectInput** out);
// Installs backend (null puts SDL's back) and returns the one installed before.
DirectInput* set_directinput_backend(DirectInput* backend);
// Fault injection: while result is not directinput_ok, directinput_create answers it and no
// interface, as on a system without DirectInput.
void set_directinput_create_failure(DirectInputResult result);

// DirectInput's product GUID: vendor | product << 16, then 0, 0 and the bytes 00 00 "PIDVID".
Guid directinput_product_guid(uint16_t vendor, uint16_t product);

} // namespace korvalin::input
