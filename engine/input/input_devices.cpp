/*
 * Reports the devices by pushing each one through the caller's callback: two fixed entries first,
 * then what DirectInput enumerates, then the pad library's own pads. Both enumerations hand back
 * only a void pointer, so a Listing carries the callback and its context through them. The filter
 * on the first keeps the second from repeating a pad.
 */
#include "input/input_devices.h"

#include "input/keyboard_controller.h"
#include "input/pad_library.h"
#include "input/win32_mouse.h"
#include "platform/input/directinput8.h"
#include "platform/input/sdl_game_devices.h"

#include <cstring>

namespace korvalin {

namespace {

struct Listing {
    void (*add)(u32 type_word, const char* product_name, void* context);
    void* context;
};

// Compares whole product GUIDs, building one for each of the two ids, so either model matches.
bool is_dualshock4(const input::Guid& product) {
    for (u16 id : {u16(0x05C4), u16(0x09CC)}) {
        input::Guid pad = input::directinput_product_guid(0x054C, id);
        if (std::memcmp(&product, &pad, sizeof pad) == 0)
            return true;
    }
    return false;
}

bool add_game_controller(const input::DeviceInstance& device, void* context) {
    const Listing& listing = *static_cast<const Listing*>(context);
    // DualShock 4 pads are the pad library's, and listed as it sees them.
    if (!is_dualshock4(device.product))
        listing.add(device.device_type, device.product_name, listing.context);
    // True for a left-out pad as well, so skipping one does not end the enumeration.
    return true;
}

void add_pad(const char* product_name, void* context) {
    const Listing& listing = *static_cast<const Listing*>(context);
    listing.add(input::device_type_gamepad, product_name, listing.context);
}

} // namespace

void list_input_devices(void (*add)(u32 type_word, const char* product_name, void* context),
                        void* context) {
    add(keyboard_device_type, KeyboardController::device_name, context);
    add(mouse_device_type, Win32Mouse::device_name, context);
    Listing listing{add, context};
    input::sdl_game_devices_start();
    input::DirectInput* directinput = nullptr;
    if (input::directinput_create(input::directinput_version, &directinput) ==
            input::directinput_ok &&
        directinput) {
        directinput->enum_devices(input::device_class_game_controller, add_game_controller,
                                  &listing, input::enum_attached_only);
        directinput->release();
    }
    // Pairs with the start above on every path, whether or not DirectInput could be created.
    input::sdl_game_devices_stop();
    pad_list_readable(add_pad, &listing);
}

} // namespace korvalin
