/*
 * Serves a DirectInput-style interface for game controllers on top of SDL joysticks. Enumeration
 * gives each joystick an instance GUID that carries its SDL id; create_device() reads the id back,
 * finds the current index and opens the joystick. A device then needs set_data_format() before
 * acquire(), and acquire() before get_device_state(), which reads SDL's values and lays them out
 * at the offsets the caller chose. A replaceable backend and a forced failure, both kept in
 * globals, decide what directinput_create() hands out.
 */
#include "platform/input/directinput8.h"

#include "platform/input/sdl_game_devices.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace korvalin::input {

namespace {

// The marker in the last bytes of the instance GUIDs this layer hands out.
constexpr uint8_t instance_marker[4] = {'S', 'J', 'O', 'Y'};

// Joystick 3 with vendor 0x1234 and product 0x5678 gives data1 = 3, data2 = 0x1234 and data3 =
// 0x5678, then four zero bytes and the marker. The id makes two pads of one model differ.
Guid instance_guid(SDL_JoystickID id, uint16_t vendor, uint16_t product) {
    Guid guid{uint32_t(id), vendor, product, {0, 0, 0, 0}};
    std::memcpy(guid.data4 + 4, instance_marker, 4);
    return guid;
}

// Checks the marker alone, so a GUID from elsewhere, a product GUID included, is refused before
// its first field is taken for a joystick id. Whether that joystick is still attached is for
// device_index() to find out.
bool instance_id(const Guid& guid, SDL_JoystickID& id) {
    if (std::memcmp(guid.data4 + 4, instance_marker, 4) != 0)
        return false;
    id = SDL_JoystickID(guid.data1);
    return true;
}

uint32_t device_type(SDL_JoystickType type) {
    switch (type) {
    case SDL_JOYSTICK_TYPE_GAMECONTROLLER:
        return device_type_gamepad;
    case SDL_JOYSTICK_TYPE_WHEEL:
        return device_type_driving;
    case SDL_JOYSTICK_TYPE_FLIGHT_STICK:
    case SDL_JOYSTICK_TYPE_THROTTLE:
        return device_type_flight;
    case SDL_JOYSTICK_TYPE_ARCADE_STICK:
    case SDL_JOYSTICK_TYPE_DANCE_PAD:
    case SDL_JOYSTICK_TYPE_GUITAR:
    case SDL_JOYSTICK_TYPE_DRUM_KIT:
    case SDL_JOYSTICK_TYPE_ARCADE_PAD:
        return device_type_supplemental;
    default:
        return device_type_joystick;
    }
}

// SDL's hat bits as the angle clockwise from up, in hundredths of a degree.
uint32_t pov_angle(Uint8 hat) {
    switch (hat) {
    case SDL_HAT_UP:
        return 0;
    case SDL_HAT_RIGHTUP:
        return 4500;
    case SDL_HAT_RIGHT:
        return 9000;
    case SDL_HAT_RIGHTDOWN:
        return 13500;
    case SDL_HAT_DOWN:
        return 18000;
    case SDL_HAT_LEFTDOWN:
        return 22500;
    case SDL_HAT_LEFT:
        return 27000;
    case SDL_HAT_LEFTUP:
        return 31500;
    default:
        return pov_centred;
    }
}

// Cuts a name that is too long and still ends it with a zero; a null name becomes empty.
void copy_name(char (&to)[directinput_name_size], const char* from) {
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// The device index of an attached joystick; -1 when it is gone. Under SDL's joystick lock.
int device_index(SDL_JoystickID id) {
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id)
            return i;
    return -1;
}

// The index holds just while the joystick list stands still, so callers keep SDL's joystick lock
// from finding the index until this returns.
void describe(int index, DeviceInstance& out) {
    uint16_t vendor = SDL_JoystickGetDeviceVendor(index);
    uint16_t product = SDL_JoystickGetDeviceProduct(index);
    out.instance = instance_guid(SDL_JoystickGetDeviceInstanceID(index), vendor, product);
    out.product = directinput_product_guid(vendor, product);
    out.device_type = device_type(SDL_JoystickGetDeviceType(index));
    copy_name(out.instance_name, SDL_JoystickNameForIndex(index));
    copy_name(out.product_name, SDL_JoystickNameForIndex(index));
}

// SDL's lock is recursive, so an enumeration callback may call create_device() on the same thread
// while enum_devices() holds it.
class SdlJoystickLock {
public:
    SdlJoystickLock() { SDL_LockJoysticks(); }
    ~SdlJoystickLock() { SDL_UnlockJoysticks(); }
};

// The type joins kind bits in its low byte with an instance number counted separately for each
// kind. offset is the object's place in the native layout, format_offset its place in the
// caller's.
struct Object {
    uint32_t type;
    uint32_t offset;
    int sdl_index;
    int32_t minimum = -32768;
    int32_t maximum = 32767;
    uint32_t dead_zone = 0;
    int32_t format_offset = -1; // -1: not in the data format
};

class SdlDevice final : public DirectInputDevice {
public:
    // Runs under the caller's joystick lock, since describe() uses the index. Objects take 4 bytes
    // each: 2 axes, 1 hat and 2 buttons get offsets 0 and 4, 8, then 12 and 16. SDL gives a
    // negative count on error, which adds no objects and is reported as 0.
    SdlDevice(SDL_Joystick* joystick, int index) : joystick_(joystick) {
        describe(index, info_);
        int axes = SDL_JoystickNumAxes(joystick);
        int hats = SDL_JoystickNumHats(joystick);
        int buttons = SDL_JoystickNumButtons(joystick);
        uint32_t offset = 0;
        for (int i = 0; i < axes; ++i, offset += 4)
            objects_.push_back({object_absolute_axis | make_object_instance(i), offset, i});
        for (int i = 0; i < hats; ++i, offset += 4)
            objects_.push_back({object_pov | make_object_instance(i), offset, i});
        for (int i = 0; i < buttons; ++i, offset += 4)
            objects_.push_back({object_push_button | make_object_instance(i), offset, i});
        capabilities_ = {info_.device_type, uint32_t(axes > 0 ? axes : 0),
                         uint32_t(buttons > 0 ? buttons : 0), uint32_t(hats > 0 ? hats : 0)};
    }

    DirectInputResult get_device_info(DeviceInstance* info) override {
        if (!info)
            return directinput_invalid_param;
        *info = info_;
        return directinput_ok;
    }

    DirectInputResult get_capabilities(DeviceCapabilities* capabilities) override {
        if (!capabilities)
            return directinput_invalid_param;
        *capabilities = capabilities_;
        return directinput_ok;
    }

    DirectInputResult enum_objects(EnumObjectsCallback callback, void* context,
                                   uint32_t type_filter) override {
        static const char* const axis_names[] = {"X Axis",     "Y Axis",     "Z Axis",
                                                 "X Rotation", "Y Rotation", "Z Rotation"};
        if (!callback)
            return directinput_invalid_param;
        for (const Object& object : objects_) {
            // The low byte of the filter picks kinds; instance numbers in it are ignored.
            if (type_filter != object_all && !(object.type & type_filter & 0xFF))
                continue;
            DeviceObjectInstance instance{object.offset, object.type, {}};
            uint32_t n = object_instance(object.type);
            if (object.type & object_axis) {
                if (n < 6)
                    copy_name(instance.name, axis_names[n]);
                else
                    std::snprintf(instance.name, sizeof instance.name, "Axis %u", n);
            } else if (object.type & object_pov) {
                std::snprintf(instance.name, sizeof instance.name, "Hat Switch %u", n);
            } else {
                std::snprintf(instance.name, sizeof instance.name, "Button %u", n);
            }
            if (!callback(instance, context))
                break;
        }
        return directinput_ok;
    }

    // Offsets are gathered in a separate list and stored when the whole format has passed, so a
    // refused format leaves the earlier one in force. Objects that the new format does not name
    // end up at -1 and are not reported.
    DirectInputResult set_data_format(const DataFormat& format) override {
        if (acquired_)
            return directinput_acquired;
        if (format.data_size % 4 != 0 || (format.object_count && !format.objects))
            return directinput_invalid_param;
        std::vector<int32_t> offsets(objects_.size(), -1);
        for (uint32_t i = 0; i < format.object_count; ++i) {
            const ObjectDataFormat& field = format.objects[i];
            Object* object = find(field.type);
            // A field must name an existing object, not yet used, and lie whole within the data:
            // with a size of 16, offset 12 passes and 16 fails. For a size of 0 the subtraction
            // wraps round to a huge number, so the separate size test does the refusing.
            if (!object || field.offset % 4 != 0 || field.offset > format.data_size - 4 ||
                format.data_size < 4 || offsets[object - objects_.data()] != -1)
                return directinput_invalid_param;
            offsets[object - objects_.data()] = int32_t(field.offset);
        }
        for (size_t i = 0; i < objects_.size(); ++i)
            objects_[i].format_offset = offsets[i];
        data_size_ = format.data_size;
        has_format_ = true;
        return directinput_ok;
    }

    DirectInputResult set_range(uint32_t object_type, int32_t minimum, int32_t maximum) override {
        Object* object = find(object_type);
        if (!object || !(object->type & object_axis) || minimum >= maximum)
            return directinput_invalid_param;
        object->minimum = minimum;
        object->maximum = maximum;
        return directinput_ok;
    }

    // The unit is a ten-thousandth of the half range, so 10000 is all of it.
    DirectInputResult set_dead_zone(uint32_t object_type, uint32_t dead_zone) override {
        Object* object = find(object_type);
        if (!object || !(object->type & object_axis) || dead_zone > 10000)
            return directinput_invalid_param;
        object->dead_zone = dead_zone;
        return directinput_ok;
    }

    DirectInputResult set_cooperative_level(uint64_t window, uint32_t flags) override {
        bool exclusive = flags & cooperative_exclusive;
        bool foreground = flags & cooperative_foreground;
        // Each pair needs exactly one of its two flags: both or neither makes the sides equal and
        // is refused.
        if (exclusive == bool(flags & cooperative_nonexclusive) ||
            foreground == bool(flags & cooperative_background))
            return directinput_invalid_param;
        // Recorded only: SDL shares joysticks between windows and reads them in the background.
        window_ = window;
        cooperative_flags_ = flags;
        return directinput_ok;
    }

    // The attachment test comes first, so a device that was acquired and then unplugged reports
    // lost input, not no effect.
    DirectInputResult acquire() override {
        if (!has_format_)
            return directinput_invalid_param;
        if (!SDL_JoystickGetAttached(joystick_))
            return directinput_input_lost;
        if (acquired_)
            return directinput_no_effect;
        acquired_ = true;
        return directinput_ok;
    }

    DirectInputResult unacquire() override {
        if (!acquired_)
            return directinput_no_effect;
        acquired_ = false;
        return directinput_ok;
    }

    // There is nothing to fetch, as get_device_state() reads the values from SDL itself.
    DirectInputResult poll() override {
        if (!acquired_)
            return directinput_not_acquired;
        if (!SDL_JoystickGetAttached(joystick_))
            return directinput_input_lost;
        return directinput_no_effect;
    }

    // The size must equal that of the data format, as the stored offsets were checked against it.
    // Bytes that no object fills are zeroed. Unplugging leaves acquired_ set.
    DirectInputResult get_device_state(uint32_t size, void* state) override {
        if (!acquired_)
            return directinput_not_acquired;
        if (!SDL_JoystickGetAttached(joystick_))
            return directinput_input_lost;
        if (!state || size != data_size_)
            return directinput_invalid_param;
        auto* bytes = static_cast<uint8_t*>(state);
        std::memset(bytes, 0, size);
        for (const Object& object : objects_) {
            if (object.format_offset < 0)
                continue;
            uint32_t value = read(object);
            std::memcpy(bytes + object.format_offset, &value, 4);
        }
        return directinput_ok;
    }

    // There is no reference count: one call closes the joystick and destroys the object, and the
    // pointer must not be used afterwards.
    void release() override {
        SDL_JoystickClose(joystick_);
        delete this;
    }

private:
    ~SdlDevice() = default;

    // One shared kind bit and an equal instance number make a match, so axis 0 and button 0 stay
    // apart. Null means there is no such object.
    Object* find(uint32_t type) {
        for (Object& object : objects_) {
            bool same_kind = (object.type & type & 0xFF) != 0;
            if (same_kind && object_instance(object.type) == object_instance(type))
                return &object;
        }
        return nullptr;
    }

    uint32_t read(const Object& object) const {
        if (object.type & object_pov)
            return pov_angle(SDL_JoystickGetHat(joystick_, object.sdl_index));
        if (object.type & object_button)
            return SDL_JoystickGetButton(joystick_, object.sdl_index) ? 0x80 : 0;
        // 64 bits hold the product with the span below. A dead zone of 1000 centres a raw 3276, as
        // 32,760,000 is less than 32,768,000, and lets 3277 through unchanged.
        int64_t raw = SDL_JoystickGetAxis(joystick_, object.sdl_index);
        // The dead zone holds the axis at its centre within that share of the half range.
        if (object.dead_zone && (raw < 0 ? -raw : raw) * 10000 < int64_t(object.dead_zone) * 32768)
            raw = 0;
        // Maps -32768 to the minimum and 32767 to the maximum. For a range of -1000 to 1000 a raw
        // 0 gives -1000 + 32768 * 2000 / 65535 = 0, the division rounding down. The default range
        // returns the raw value.
        int64_t span = int64_t(object.maximum) - object.minimum;
        int64_t value = object.minimum + (raw + 32768) * span / 65535;
        return uint32_t(int32_t(value));
    }

    SDL_Joystick* joystick_;
    DeviceInstance info_{};
    DeviceCapabilities capabilities_{};
    // Filled in the constructor and not resized later, so the pointers from find() stay valid and
    // can be turned into indices.
    std::vector<Object> objects_;
    uint32_t data_size_ = 0;
    bool has_format_ = false;
    bool acquired_ = false;
    uint64_t window_ = 0;
    uint32_t cooperative_flags_ = 0;
};

class SdlDirectInput final : public DirectInput {
public:
    // Another device class, or SDL's devices not running, is no error: the call succeeds without a
    // callback. A callback that returns false ends the list early.
    DirectInputResult enum_devices(uint32_t device_class, EnumDevicesCallback callback,
                                   void* context, uint32_t) override {
        if (!callback)
            return directinput_invalid_param;
        if (device_class != device_class_game_controller || !sdl_game_devices_running())
            return directinput_ok;
        SdlJoystickLock lock;
        int count = SDL_NumJoysticks();
        for (int i = 0; i < count; ++i) {
            DeviceInstance device{};
            describe(i, device);
            if (!callback(device, context))
                break;
        }
        return directinput_ok;
    }

    DirectInputResult create_device(const Guid& instance, DirectInputDevice** device) override {
        if (!device)
            return directinput_invalid_param;
        *device = nullptr;
        SDL_JoystickID id;
        if (!instance_id(instance, id) || !sdl_game_devices_running())
            return directinput_device_not_registered;
        // Held from the lookup to the opening, so that a joystick coming or going cannot shift the
        // index in between.
        SdlJoystickLock lock;
        int index = device_index(id);
        if (index < 0)
            return directinput_device_not_registered;
        SDL_Joystick* joystick = SDL_JoystickOpen(index);
        if (!joystick)
            return directinput_device_not_registered;
        auto* made = new (std::nothrow) SdlDevice(joystick, index);
        // The device did not come to own the joystick, so it is closed here; otherwise release()
        // does it.
        if (!made) {
            SDL_JoystickClose(joystick);
            return directinput_out_of_memory;
        }
        *device = made;
        return directinput_ok;
    }

    // Yes means that SDL knows the joystick as a game controller. A foreign GUID or a joystick
    // that is gone gives no.
    bool is_xinput_device(const Guid& instance) override {
        SDL_JoystickID id;
        if (!instance_id(instance, id) || !sdl_game_devices_running())
            return false;
        SdlJoystickLock lock;
        int index = device_index(id);
        return index >= 0 && SDL_IsGameController(index);
    }

    // Does nothing, because the one static object is shared by all callers.
    void release() override {}
};

SdlDirectInput sdl_directinput;
// Null means the built-in SDL backend.
DirectInput* installed = nullptr;
DirectInputResult create_failure = directinput_ok;

} // namespace

// The version must match exactly, and a wrong one is reported ahead of a forced failure. After
// each error past the first test, the caller's pointer is null.
DirectInputResult directinput_create(uint32_t version, DirectInput** out) {
    if (!out)
        return directinput_invalid_param;
    *out = nullptr;
    if (version < directinput_version)
        return directinput_old_version;
    if (version > directinput_version)
        return directinput_beta_version;
    if (create_failure != directinput_ok)
        return create_failure;
    *out = installed ? installed : &sdl_directinput;
    return directinput_ok;
}

// Returns the backend in use before, which is not null even when none was installed, so a caller
// can put it back later. Passing null restores the built-in one.
DirectInput* set_directinput_backend(DirectInput* backend) {
    DirectInput* before = installed ? installed : &sdl_directinput;
    installed = backend;
    return before;
}

// The result stays in force for later creations until directinput_ok is set.
void set_directinput_create_failure(DirectInputResult result) {
    create_failure = result;
}

// Vendor 0x1234 and product 0x5678 give a first field of 0x56781234. Joysticks of one model share
// this GUID.
Guid directinput_product_guid(uint16_t vendor, uint16_t product) {
    return {uint32_t(vendor) | uint32_t(product) << 16, 0, 0, {0, 0, 'P', 'I', 'D', 'V', 'I', 'D'}};
}

} // namespace korvalin::input
