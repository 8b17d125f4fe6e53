#include "input/input_devices.h"

#include "input/keyboard_controller.h"
#include "input/win32_mouse.h"
#include "platform/input/directinput8.h"
#include "platform/input/sdl_game_devices.h"

namespace korvalin {

namespace {

struct Listing {
    void (*add)(u32 type_word, const char* product_name, void* context);
    void* context;
};

bool add_game_controller(const input::DeviceInstance& device, void* context) {
    const Listing& listing = *static_cast<const Listing*>(context);
    listing.add(device.device_type, device.product_name, listing.context);
    return true;
}

} // namespace

void list_input_devices(void (*add)(u32 type_word, const char* product_name, void* context),
                        void* context) {
    add(keyboard_device_type, KeyboardController::device_name, context);
    add(mouse_device_type, Win32Mouse::device_name, context);
    input::sdl_game_devices_start();
    input::DirectInput* directinput = nullptr;
    if (input::directinput_create(input::directinput_version, &directinput) ==
            input::directinput_ok &&
        directinput) {
        Listing listing{add, context};
        directinput->enum_devices(input::device_class_game_controller, add_game_controller,
                                  &listing, input::enum_attached_only);
        directinput->release();
    }
    input::sdl_game_devices_stop();
}

} // namespace korvalin
