// DirectInput with scripted joysticks: each has its GUIDs, type, name and objects, a raw value
// per object that its state reads (through the data format the device was given), and can be
// unplugged or made to fail one call with a chosen result. Enumerations are counted and each
// notes the input clock's time, so polling tests can tell when they happened. Installing it
// replaces the DirectInput backend until it goes.
//
// The joystick list may be read by the polling thread: change it only under `lock` once polling
// runs (plug and unplug take it). Devices live on the main thread.
#pragma once

#include "input/input_clock.h"
#include "platform/input/directinput8.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

// A test plugs joysticks in, the code under test enumerates them and opens one by its instance
// GUID, and the device it gets looks the joystick up again on each call that needs it. Changes to
// a joystick's values, failures or attachment therefore reach devices that are already open.
// Devices point back at the fake, so they must be released before it goes.
class FakeDirectInput final : public input::DirectInput {
public:
    // Each name but the last indexes a joystick's fail array, and call_count gives the array its
    // size, so a new call goes before it.
    enum Call { create, info, format, cooperative, acquire, poll, state, call_count };

    struct Joystick {
        input::Guid instance{};
        input::Guid product{};
        uint32_t type = input::device_type_joystick;
        std::string name;
        bool xinput = false;
        bool attached = true;
        std::vector<input::DeviceObjectInstance> objects;
        // Must stay as long as objects: a state read uses the same index for both.
        std::vector<uint32_t> values; // per object, in objects order
        // Zero lets the call go on; any other value is returned as its result, before the call has
        // changed anything.
        input::DirectInputResult fail[call_count] = {};
        uint64_t cooperative_window = 0;
        uint32_t cooperative_flags = 0;
        int devices_made = 0;
    };

    FakeDirectInput() : previous_(input::set_directinput_backend(this)) {}
    // Puts back the backend found at construction, so nested fakes must go in the reverse order of
    // their making.
    ~FakeDirectInput() { input::set_directinput_backend(previous_); }
    FakeDirectInput(const FakeDirectInput&) = delete;
    FakeDirectInput& operator=(const FakeDirectInput&) = delete;

    // A joystick with axes, hats and buttons (objects in that order, offsets 0, 4, 8...);
    // instance ids count up from 1, so a joystick plugged in again is a new one.
    Joystick& plug(uint16_t vendor, uint16_t product, int axes, int hats, int buttons,
                   const char* name = "Fake Stick") {
        std::lock_guard hold(lock);
        Joystick joystick;
        // Only the first field counts up; the rest is fixed. That is enough to tell joysticks
        // apart, since find compares the whole GUID.
        joystick.instance = {++last_instance_, 0xFA4E, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
        joystick.product = input::directinput_product_guid(vendor, product);
        joystick.name = name;
        uint32_t offset = 0;
        // The offset is captured by reference and runs on from one kind to the next, while the
        // instance number starts again at 0. With 2 axes, 1 hat and 2 buttons, the axes are at 0
        // and 4, the hat at 8 and the buttons at 12 and 16.
        auto add = [&](uint32_t kind, int count, const char* label) {
            for (int i = 0; i < count; ++i, offset += 4) {
                input::DeviceObjectInstance object{
                    offset, kind | input::make_object_instance(i), {}};
                std::snprintf(object.name, sizeof object.name, "%s %d", label, i);
                joystick.objects.push_back(object);
                // A hat at 0 points up in DirectInput, so one at rest needs the centred value;
                // axes and buttons rest at 0.
                joystick.values.push_back(kind == input::object_pov ? input::pov_centred : 0);
            }
        };
        add(input::object_absolute_axis, axes, "Axis");
        add(input::object_pov, hats, "Hat");
        add(input::object_push_button, buttons, "Button");
        joysticks.push_back(joystick);
        // Refers to the stored copy, not the local one, so the test can go on scripting the
        // joystick through it.
        return joysticks.back();
    }

    void unplug(size_t index) {
        std::lock_guard hold(lock);
        // The entry stays in the list, so indices, references and open devices remain valid; the
        // devices report lost input from now on.
        joysticks[index].attached = false;
    }

    input::DirectInputResult enum_devices(uint32_t, input::EnumDevicesCallback callback,
                                          void* context, uint32_t) override {
        std::lock_guard hold(lock);
        // Noted before any callback runs, so a pass counts even if it finds no joystick or is
        // stopped early.
        enumeration_times.push_back(input_clock().now_milliseconds());
        for (const Joystick& joystick : joysticks) {
            if (!joystick.attached)
                continue;
            input::DeviceInstance device{
                joystick.instance, joystick.product, joystick.type, {}, {}};
            std::snprintf(device.instance_name, sizeof device.instance_name, "%s",
                          joystick.name.c_str());
            std::snprintf(device.product_name, sizeof device.product_name, "%s",
                          joystick.name.c_str());
            // A callback that returns false ends the pass, which still reports success.
            if (!callback(device, context))
                break;
        }
        return input::directinput_ok;
    }

    input::DirectInputResult create_device(const input::Guid& instance,
                                           input::DirectInputDevice** out) override {
        *out = nullptr;
        Joystick* joystick = find(instance);
        if (!joystick || !joystick->attached)
            return input::directinput_device_not_registered;
        if (joystick->fail[create])
            return joystick->fail[create];
        // Counts successful creations only and never falls, unlike live_devices, which falls again
        // on release.
        ++joystick->devices_made;
        *out = new Device(*this, instance);
        ++live_devices;
        return input::directinput_ok;
    }

    bool is_xinput_device(const input::Guid& instance) override {
        Joystick* joystick = find(instance);
        return joystick && joystick->xinput;
    }

    // Only counted: the object belongs to the test and must outlive this call.
    void release() override { ++releases; }

    size_t enumerations() {
        std::lock_guard hold(lock);
        return enumeration_times.size();
    }

    Joystick* find(const input::Guid& instance) {
        std::lock_guard hold(lock);
        for (Joystick& joystick : joysticks)
            if (std::memcmp(&joystick.instance, &instance, sizeof instance) == 0)
                return &joystick;
        return nullptr;
    }

    // Recursive because enum_devices holds it during callbacks, and a callback that asks
    // is_xinput_device or creates a device locks it again through find.
    std::recursive_mutex lock;
    std::deque<Joystick> joysticks; // stable references
    std::vector<uint64_t> enumeration_times;
    int live_devices = 0;
    int releases = 0;

private:
    class Device final : public input::DirectInputDevice {
    public:
        Device(FakeDirectInput& owner, const input::Guid& instance)
            : owner_(&owner), instance_(instance) {}

        input::DirectInputResult get_device_info(input::DeviceInstance* out) override {
            Joystick& j = joystick();
            if (j.fail[info])
                return j.fail[info];
            *out = {j.instance, j.product, j.type, {}, {}};
            std::snprintf(out->instance_name, sizeof out->instance_name, "%s", j.name.c_str());
            return input::directinput_ok;
        }
        // Counted from the objects by type bits, each comparison adding 0 or 1: a joystick plugged
        // with 2 axes, 1 hat and 4 buttons reports 2, 1 and 4.
        input::DirectInputResult get_capabilities(input::DeviceCapabilities* out) override {
            *out = {joystick().type, 0, 0, 0};
            for (const auto& object : joystick().objects) {
                out->axes += (object.type & input::object_axis) != 0;
                out->povs += (object.type & input::object_pov) != 0;
                out->buttons += (object.type & input::object_button) != 0;
            }
            return input::directinput_ok;
        }
        // The filter argument is ignored: objects of every kind are passed on until the callback
        // returns false.
        input::DirectInputResult enum_objects(input::EnumObjectsCallback callback, void* context,
                                              uint32_t) override {
            for (const auto& object : joystick().objects)
                if (!callback(object, context))
                    break;
            return input::directinput_ok;
        }
        input::DirectInputResult set_data_format(const input::DataFormat& format) override {
            if (joystick().fail[FakeDirectInput::format])
                return joystick().fail[FakeDirectInput::format];
            // The field list is copied, so the caller's format need not outlive the call. Until a
            // format is set the size is 0, and a state read of any other size is refused.
            fields_.assign(format.objects, format.objects + format.object_count);
            size_ = format.data_size;
            return input::directinput_ok;
        }
        // Range and dead zone are accepted and dropped, so a state read returns the raw values
        // just as the test set them.
        input::DirectInputResult set_range(uint32_t, int32_t, int32_t) override {
            return input::directinput_ok;
        }
        input::DirectInputResult set_dead_zone(uint32_t, uint32_t) override {
            return input::directinput_ok;
        }
        input::DirectInputResult set_cooperative_level(uint64_t window, uint32_t flags) override {
            Joystick& j = joystick();
            if (j.fail[cooperative])
                return j.fail[cooperative];
            j.cooperative_window = window;
            j.cooperative_flags = flags;
            return input::directinput_ok;
        }
        input::DirectInputResult acquire() override {
            // The scripted entry is itself the result, zero being success. Attachment is not
            // looked at here: an unplugged joystick shows itself in poll and get_device_state.
            return joystick().fail[FakeDirectInput::acquire];
        }
        input::DirectInputResult unacquire() override { return input::directinput_ok; }
        input::DirectInputResult poll() override {
            Joystick& j = joystick();
            if (!j.attached)
                return input::directinput_input_lost;
            // Without a scripted failure the answer is what DirectInput gives for a device that
            // needs no polling, so callers must not take it for an error.
            return j.fail[FakeDirectInput::poll] ? j.fail[FakeDirectInput::poll]
                                                 : input::directinput_no_effect;
        }
        input::DirectInputResult get_device_state(uint32_t size, void* out) override {
            Joystick& j = joystick();
            if (!j.attached)
                return input::directinput_input_lost;
            if (j.fail[state])
                return j.fail[state];
            if (size != size_)
                return input::directinput_invalid_param;
            // Fields that match no object read as 0.
            std::memset(out, 0, size);
            // The caller's format decides where a value lands, not the object's own offset. Types
            // must be equal, instance number included: if axis 1 holds 500 and its field has
            // offset 12, bytes 12 to 15 become 500. Four bytes are written per match, so a field's
            // offset + 4 must fit in the size.
            for (const auto& field : fields_)
                for (size_t i = 0; i < j.objects.size(); ++i)
                    if (j.objects[i].type == field.type)
                        std::memcpy(static_cast<char*>(out) + field.offset, &j.values[i], 4);
            return input::directinput_ok;
        }
        void release() override {
            // Must come before the delete, which ends the life of owner_. The private destructor
            // leaves release as the one way for callers to destroy a device.
            --owner_->live_devices;
            delete this;
        }

    private:
        ~Device() = default;
        // Dereferences the result unchecked, so the entry must stay in joysticks while a device
        // for it is open.
        Joystick& joystick() { return *owner_->find(instance_); }

        FakeDirectInput* owner_;
        input::Guid instance_;
        std::vector<input::ObjectDataFormat> fields_;
        uint32_t size_ = 0;
    };

    input::DirectInput* previous_;
    uint32_t last_instance_ = 0;
};

} // namespace korvalin::test
