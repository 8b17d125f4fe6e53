/*
 * Turns an arbitrary DirectInput device into the input of a fixed pad. Assignment builds two
 * parallel lists, the device's objects and one 32-bit raw value for each, then derives virtual
 * controls that point into both by index. A poll reads the device into the raw values, computes
 * each mapped control from them and gathers the results into buttons and axes. The device pointer
 * governs all of it: control lookups check it before raw values are touched, and releasing the
 * device empties everything together, mappings included. A failed read also releases the device,
 * so callers must stop when a read answers false.
 */
#include "input/direct_input_controller.h"

#include "foundation/log.h"
#include "input/direct_input.h"
#include "input/xbox_controller.h"

#include <algorithm>
#include <cstdio>

namespace korvalin {

// The constructor passes the shared gamepad name tables with these counts, and set_tables reads
// that many entries from each.
static_assert(DirectInputController::button_count == XboxController::button_count &&
              DirectInputController::axis_count == XboxController::axis_count);

namespace {

struct ResultText {
    u32 result;
    const char* text;
};

constexpr ResultText result_texts[] = {
    {0x80004002u, "No interface"},
    {0x80040154u, "Device not registered"},
    {0x80070005u, "Other app has prio"},
    {0x8007000Cu, "Not acquired"},
    {0x8007000Eu, "Out of memory"},
    {0x80070015u, "Not initialized"},
    {0x8007001Eu, "Input lost"},
    {0x80070057u, "Invalid param"},
    {0x8007047Eu, "Old direct input version"},
    {0x80070481u, "Beta direct input version"},
};

bool is_axis_object(u32 type) {
    return type & input::object_axis;
}

bool keep_object(const input::DeviceObjectInstance& object, void* context) {
    auto& objects = *static_cast<Array<DeviceObject>*>(context);
    // An object with none of the low five type bits set is skipped here, so it gets no raw slot
    // and no virtual control.
    if (object.type & 0x1F) {
        DeviceObject kept{object.type, object.offset, {}};
        std::snprintf(kept.name, sizeof kept.name, "%s", object.name);
        objects.push_back(kept);
    }
    return true;
}

} // namespace

const char* directinput_result_text(input::DirectInputResult result) {
    for (const ResultText& entry : result_texts)
        if (entry.result == u32(result))
            return entry.text;
    // Known codes return constant strings, but this buffer is reused: the text of an unknown code
    // lasts only until the next unknown code on the same thread.
    thread_local char unknown[256];
    std::snprintf(unknown, sizeof unknown, "Unknown error (%d)", result);
    return unknown;
}

void format_guid(const input::Guid& g, char (&text)[40]) {
    // The result is 36 characters and a terminator, so it fits the 40. The first two bytes of
    // data4 form the fourth group, the other six the last.
    std::snprintf(text, sizeof text,
                  "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
}

// release_device doubles as the initialiser here: device and raw_state are still null, so it just
// writes the default name and empties the rest. A controller whose tables could not be built is
// not registered.
DirectInputController::DirectInputController(Allocator& allocator, i32 pad_index)
    : InputController(allocator), pad_index(pad_index), objects(allocator),
      virtual_controls(allocator) {
    type = "direct_input_controller";
    name = display_name;
    category = u32(ControllerCategory::gamepad);
    release_device();
    if (set_tables(gamepad_button_names, button_count, gamepad_axis_names, axis_count,
                   gamepad_motor_names, 2))
        directinput_register(this);
}

DirectInputController::~DirectInputController() {
    release_device();
    directinput_unregister(this);
}

// May be called in any state, also half-way through an assignment, because each step works on what
// is held at that moment. The mappings go with the virtual controls, so a device that is plugged
// in again starts unmapped.
void DirectInputController::release_device() {
    std::snprintf(display_name, sizeof display_name, "Direct Input Controller %d", pad_index);
    if (device) {
        // The device is given up before its last use here, and the pointer is cleared so that a
        // second call skips this block.
        device->unacquire();
        device->release();
        device = nullptr;
    }
    instance_guid = {};
    product_guid = {};
    instance_guid_text[0] = 0;
    product_guid_text[0] = 0;
    objects.clear();
    virtual_controls.clear();
    raw_count = 0;
    allocator->deallocate(raw_state);
    raw_state = nullptr;
    connected = 0;
}

// The format must hold exactly one %s, which receives the result text. It answers false in every
// case so that callers can log, clean up and leave in one statement.
bool DirectInputController::fail(const char* format, input::DirectInputResult result) {
    log_info("DirectInput", format, directinput_result_text(result));
    release_device();
    return false;
}

// The steps follow DirectInput's own order: data format and cooperative level have to be set
// before the device is acquired. Each failure path ends in release_device, so nothing obtained
// earlier is kept.
bool DirectInputController::assign_device(const input::Guid& instance) {
    release_device();
    input::DirectInput* directinput = directinput_interface();
    if (!directinput)
        return false;
    input::DirectInputResult result = directinput->create_device(instance, &device);
    if (result != input::directinput_ok || !device) {
        // Cleared before fail, whose release_device would otherwise call unacquire and release on
        // a pointer that a failed creation may have left behind.
        device = nullptr;
        return fail("Failed to create DirectInputDevice: %s", result);
    }
    input::DeviceInstance info{};
    result = device->get_device_info(&info);
    if (result != input::directinput_ok)
        return fail("Failed to retrieve device info: %s", result);
    // The capabilities serve the log alone, so failing to get them does not stop the assignment.
    input::DeviceCapabilities capabilities{};
    if (device->get_capabilities(&capabilities) == input::directinput_ok)
        log_info("DirectInput", "[%s] Device Capabilities: %d buttons, %d axes, %d POVs",
                 info.instance_name, capabilities.buttons, capabilities.axes, capabilities.povs);

    device->enum_objects(keep_object, &objects, input::object_all);
    // The sorted position becomes the raw slot and fixes the numbering of the virtual controls, so
    // the list must not be reordered after this.
    std::sort(objects.begin(), objects.end(),
              [](const DeviceObject& a, const DeviceObject& b) { return a.offset < b.offset; });
    u32 count = objects.size();

    // A device without kept objects still asks for one byte, so the request is never for zero
    // bytes.
    u32 format_bytes = count * u32(sizeof(input::ObjectDataFormat));
    auto* fields = static_cast<input::ObjectDataFormat*>(
        allocator->allocate(format_bytes ? format_bytes : 1, 4).pointer);
    if (!fields) {
        log_info("DirectInput", "Failed to allocate data format size %d", int(format_bytes));
        release_device();
        return false;
    }
    // Packs the values in list order, whatever offsets the device itself uses: three objects get
    // offsets 0, 4 and 8 in a state of 12 bytes. That is what lets raw_state[i] belong to
    // objects[i].
    for (u32 i = 0; i < count; ++i)
        fields[i] = {4 * i, objects[i].type};
    input::DataFormat format{input::data_format_absolute_axes, 4 * count, count, fields};
    for (const DeviceObject& object : objects) {
        if (is_axis_object(object.type)) {
            // This range fits a signed 16-bit value, which virtual_control_value relies on when it
            // keeps just the low 16 bits.
            device->set_range(object.type, -32768, 32767);
            device->set_dead_zone(object.type, 0);
        }
    }
    result = device->set_data_format(format);
    // Freed before the result is examined, so the failure path has nothing left to free.
    allocator->deallocate(fields);
    if (result != input::directinput_ok)
        return fail("Failed to SetDataFormat: %s", result);
    // Background access keeps the device readable while the window is not in front; exclusive
    // access keeps other programs from acquiring it exclusively as well.
    result = device->set_cooperative_level(directinput_window(), input::cooperative_exclusive |
                                                                     input::cooperative_background);
    if (result != input::directinput_ok)
        return fail("Failed to SetCooperativeLevel: %s", result);
    result = device->acquire();
    // Counts as a failure here, although read_device accepts the same code from a poll.
    if (result == input::directinput_no_effect) {
        log_info("DirectInput", "Failed to acquire DirectInputDevice: Already acquired");
        release_device();
        return false;
    }
    if (result != input::directinput_ok)
        return fail("Failed to acquire DirectInputDevice: %s", result);

    raw_state = static_cast<i32*>(allocator->allocate(count ? count * 4 : 4, 4).pointer);
    if (!raw_state) {
        log_info("DirectInput", "Failed to allocate raw state size %d", int(count * 4));
        release_device();
        return false;
    }
    raw_count = i32(count);
    // Fills raw_state before any control refers to it. On failure read_device has already logged
    // and released everything.
    if (!read_device())
        return false;

    // An object yields four controls for a hat, two for an axis and one otherwise. With an axis, a
    // hat and a button in that order, the axis owns controls 0 and 1, the hat 2 to 5 and the
    // button 6.
    for (u32 i = 0; i < count; ++i) {
        u32 object_type = objects[i].type;
        i32 raw = i32(i);
        u32 before = virtual_controls.size();
        if (object_type & input::object_pov) {
            // Relies on the four hat kinds having consecutive values, from up to right.
            for (i16 kind = virtual_dpad_up; kind <= virtual_dpad_right; ++kind)
                virtual_controls.push_back({kind, raw, control_button, unmapped, 0, 0});
        } else if (is_axis_object(object_type)) {
            // The range starts with full deflection in from and rest in to. The binding has no
            // effect until a target is set.
            virtual_controls.push_back(
                {virtual_axis_pos, raw, control_axis_x_pos, unmapped, 32767, 0});
            virtual_controls.push_back(
                {virtual_axis_neg, raw, control_axis_x_neg, unmapped, -32768, 0});
        } else {
            virtual_controls.push_back({virtual_button, raw, control_button, unmapped, 127, 0});
        }
        // The size is compared because the result of push_back is not used; a list that did not
        // grow is taken as out of memory.
        if (virtual_controls.size() == before) {
            log_info("DirectInput", "Failed to allocate virtual controls");
            release_device();
            return false;
        }
    }

    // Identity and name are stored after the last step that can fail, so they never describe a
    // device that was not taken.
    instance_guid = info.instance;
    product_guid = info.product;
    std::snprintf(display_name, sizeof display_name, "%s", info.instance_name);
    format_guid(instance_guid, instance_guid_text);
    format_guid(product_guid, product_guid_text);
    log_info("DirectInput", "Assigned controller: %s [%s] [%s]", display_name, instance_guid_text,
             product_guid_text);
    return true;
}

bool DirectInputController::read_device() {
    // DirectInput answers "no effect" for devices that need no polling, so that is no error. The
    // size requested below must match the one given in the data format, four bytes per object.
    input::DirectInputResult result = device->poll();
    if (result != input::directinput_ok && result != input::directinput_no_effect)
        return fail("Failed to poll DirectInputDevice: %s", result);
    result = device->get_device_state(u32(raw_count) * 4, raw_state);
    if (result != input::directinput_ok)
        return fail("Failed to GetDeviceState: %s", result);
    return true;
}

void DirectInputController::poll(f32) {
    if (!device) {
        connected = 0;
        return;
    }
    // Set before the read on purpose: a failing read goes through release_device, which puts it
    // back to 0.
    connected = 1;
    if (!read_device())
        return;
    // x, y, z of "left", "right" and "dpad".
    f32 sums[axis_count * 3] = {};
    for (u32 i = 0; i < virtual_controls.size(); ++i) {
        const VirtualControl& c = virtual_controls[i];
        // Unmapped controls are skipped before the hat handling too, so a hat moves the "dpad"
        // axis only through directions that are mapped.
        if (c.target < 0)
            continue;
        f32 d = virtual_control_value(i);
        // A mapped hat direction drives "dpad" in addition to its own binding: up mapped to button
        // 3 sets that button to 1 and also adds 1 to slot 7, the y of axis 2.
        switch (c.kind) {
        case virtual_dpad_up:
            sums[7] += d;
            break;
        case virtual_dpad_down:
            sums[7] -= d;
            break;
        case virtual_dpad_left:
            sums[6] -= d;
            break;
        case virtual_dpad_right:
            sums[6] += d;
            break;
        default:
            break;
        }
        // Target 1 with a y binding lands in slot 3 + 1 = 4. For a button the product can reach
        // 45, beyond sums, so the button case must not use it.
        u32 axis = u32(c.target) * 3;
        switch (c.binding) {
        case control_button:
            set_button(u32(c.target), d);
            break;
        case control_axis_x_pos:
            sums[axis] += d;
            break;
        case control_axis_x_neg:
            sums[axis] -= d;
            break;
        case control_axis_y_pos:
            sums[axis + 1] += d;
            break;
        case control_axis_y_neg:
            sums[axis + 1] -= d;
            break;
        default:
            break;
        }
    }
    // Axes are replaced as a whole, so one without mapped controls reads 0.
    for (u32 axis = 0; axis < axis_count; ++axis)
        axis_values[axis] = {sums[axis * 3], sums[axis * 3 + 1], sums[axis * 3 + 2]};
}

const VirtualControl* DirectInputController::control(u32 index) const {
    return device && index < virtual_controls.size() ? &virtual_controls[index] : nullptr;
}

void DirectInputController::capture_rest_values() {
    if (!device || !read_device())
        return;
    // Writes hats and buttons too, whose values do not depend on to.
    for (VirtualControl& c : virtual_controls)
        c.to = i16(raw_state[c.raw_index] & 0xFFFF);
}

f32 DirectInputController::virtual_control_value(u32 index) const {
    const VirtualControl* c = control(index);
    if (!c)
        return 0.0f;
    i32 raw = raw_state[c->raw_index];
    u32 angle = u32(raw) & 0xFFFF;
    // Bit 15 marks a centred hat: a raw -1 gives 65535 in the low 16 bits, which has it set.
    bool centred = angle & 0x8000;
    switch (c->kind) {
    case virtual_button:
        return angle != 0 ? 1.0f : 0.0f;
    // Angles are hundredths of a degree, clockwise from up. Both ends of each sector are included,
    // so the diagonals press two directions: 4500 is up and right, 22500 down and left. Up spans
    // the wrap at 0 and therefore needs two ranges.
    case virtual_dpad_up:
        return !centred && (angle <= 4500 || angle >= 31500) ? 1.0f : 0.0f;
    case virtual_dpad_down:
        return !centred && angle >= 13500 && angle <= 22500 ? 1.0f : 0.0f;
    case virtual_dpad_left:
        return !centred && angle >= 22500 && angle <= 31500 ? 1.0f : 0.0f;
    case virtual_dpad_right:
        return !centred && angle >= 4500 && angle <= 13500 ? 1.0f : 0.0f;
    case virtual_axis_pos:
    case virtual_axis_neg: {
        // Avoids a division by zero, for example when the captured rest value of a pedal equals
        // its from.
        if (c->from == c->to)
            return 0.0f;
        f32 r16 = f32(i16(angle));
        // Maps to onto 0 and from onto 1 without clamping. With from 32767 and to 0, a raw 16384
        // gives about 0.5 and -32768 about -1; with to at -32768, a raw 0 gives about 0.5.
        return (r16 - f32(c->to)) / (f32(c->from) - f32(c->to));
    }
    default:
        return 0.0f;
    }
}

i32 DirectInputController::virtual_control_raw(u32 index) const {
    const VirtualControl* c = control(index);
    return c ? raw_state[c->raw_index] : 0;
}

// The 0 given for a missing control is also the value of virtual_button, so it does not prove that
// the control exists.
i16 DirectInputController::virtual_control_kind(u32 index) const {
    const VirtualControl* c = control(index);
    return c ? c->kind : 0;
}

i32 DirectInputController::virtual_control_target(u32 index) const {
    const VirtualControl* c = control(index);
    return c ? c->target : 0;
}

// Points into the object list, so it is valid until the device is released. The controls of one
// hat or axis share a name.
const char* DirectInputController::virtual_control_name(u32 index) const {
    const VirtualControl* c = control(index);
    return c ? objects[u32(c->raw_index)].name : "";
}

void DirectInputController::virtual_control_range(u32 index, i16& from, i16& to) const {
    if (const VirtualControl* c = control(index)) {
        from = c->from;
        to = c->to;
    }
}

void DirectInputController::configure_virtual_control(i32 target, u32 index, i16 binding, i16 from,
                                                      i16 to) {
    if (!device || index >= virtual_controls.size())
        return;
    VirtualControl& c = virtual_controls[index];
    log_info("DirectInput", "[%s] Configure virtual %d, from %d to %d", display_name, int(index),
             c.target, target);
    // A mapping beyond the pad's buttons or axes would be written past its tables.
    i32 limit = binding == control_button ? i32(button_count) : i32(axis_count);
    // Refuses, for example, axis target 3 or button target 16, while -1 passes as a request to
    // unmap.
    if (binding < control_button || binding > control_axis_y_neg || target < unmapped ||
        target >= limit) {
        log_info("DirectInput", "[%s] Virtual %d: binding %d has no target %d; not mapped",
                 display_name, int(index), binding, target);
        return;
    }
    bool keeps_from =
        c.kind == virtual_button || c.kind == virtual_axis_pos || c.kind == virtual_axis_neg;
    // Also drops a request to unmap: clearing the target of a button or axis needs a from other
    // than 0.
    if (keeps_from && from == 0)
        return;
    c.from = from;
    c.target = target;
    c.to = to;
    c.binding = binding;
}

// Restores the ranges assign_device began with, discarding captured rest values. The binding
// stays, which find_virtual_controls can still see when asked for unmapped controls.
void DirectInputController::reset_virtual_controls() {
    for (VirtualControl& c : virtual_controls) {
        c.target = unmapped;
        if (c.kind == virtual_button) {
            c.from = 127;
            c.to = 0;
        } else if (c.kind == virtual_axis_pos) {
            c.from = 32767;
            c.to = 0;
        } else if (c.kind == virtual_axis_neg) {
            c.from = -32768;
            c.to = 0;
        }
    }
}

void DirectInputController::find_virtual_controls(i32 target, i16 binding, Array<u32>& out) const {
    if (!device)
        return;
    for (u32 i = 0; i < virtual_controls.size(); ++i)
        if (virtual_controls[i].target == target && virtual_controls[i].binding == binding)
            out.push_back(i);
}

} // namespace korvalin
