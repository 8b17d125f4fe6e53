// The XInput and DirectInput layers on SDL, with SDL's virtual joysticks standing for devices.
#include "platform/input/directinput8.h"
#include "platform/input/sdl_game_devices.h"
#include "platform/input/xinput.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalin::input {
namespace {

// Runs the device layer on SDL's virtual joysticks, with one start and stop per test. A test
// attaches devices, moves them through their SDL handles, and calls sdl_game_devices_refresh()
// before it looks at the layer again. The handles stay in opened_ until TearDown closes them, so a
// test that closes one itself has to take it out of the list.
class SdlDevices : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl_game_devices_start());
        // The tests expect exact slots and device lists, so a joystick plugged into the machine
        // would change the answers. TearDown still runs after the skip.
        if (SDL_NumJoysticks() != 0)
            GTEST_SKIP() << "real joysticks are attached";
    }
    void TearDown() override {
        for (SDL_Joystick* joystick : opened_)
            SDL_JoystickClose(joystick);
        // Detaching moves the remaining devices down, so index 0 is the next one each time. The
        // loop ends at a real joystick, which it must not detach.
        while (SDL_NumJoysticks() > 0 && SDL_JoystickIsVirtual(0))
            SDL_JoystickDetachVirtual(0);
        sdl_game_devices_stop();
    }

    // A virtual device, opened so the test can move it.
    SDL_Joystick* attach(SDL_JoystickType type, uint16_t vendor, uint16_t product, int axes,
                         int buttons, int hats) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = Uint16(type);
        desc.naxes = Uint16(axes);
        desc.nbuttons = Uint16(buttons);
        desc.nhats = Uint16(hats);
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = "Virtual";
        int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick* joystick = SDL_JoystickOpen(index);
        opened_.push_back(joystick);
        // The layer picks up the new device here, so callers can look for it as soon as attach
        // returns.
        sdl_game_devices_refresh();
        return joystick;
    }

    std::vector<SDL_Joystick*> opened_;
};

// Gives one bit for each XInput user whose state can be read: users 0 and 2 connected would give 1
// + 4 = 5.
uint32_t connected_slots() {
    uint32_t mask = 0;
    for (uint32_t user = 0; user < xinput_user_count; ++user) {
        XInputState state{};
        if (xinput_backend().get_state(user, &state) == xinput_success)
            mask |= 1u << user;
    }
    return mask;
}

// Lists the attached game controllers. The callback captures nothing, so the vector reaches it
// through the void pointer, and its true asks for the next device.
std::vector<DeviceInstance> enumerate() {
    DirectInput* directinput = nullptr;
    EXPECT_EQ(directinput_create(directinput_version, &directinput), directinput_ok);
    std::vector<DeviceInstance> found;
    directinput->enum_devices(
        device_class_game_controller,
        [](const DeviceInstance& device, void* out) {
            static_cast<std::vector<DeviceInstance>*>(out)->push_back(device);
            return true;
        },
        &found, enum_attached_only);
    return found;
}

TEST_F(SdlDevices, WithoutDevicesNothingIsConnectedOrListed) {
    EXPECT_EQ(connected_slots(), 0u);
    XInputVibration still{0, 0};
    EXPECT_EQ(xinput_backend().set_state(0, &still), xinput_not_connected);
    // The state pointer is null here, so the user has to be turned down before anything is
    // written.
    EXPECT_EQ(xinput_backend().get_state(4, nullptr), xinput_not_connected);
    EXPECT_TRUE(enumerate().empty());
    DirectInput* directinput = nullptr;
    EXPECT_EQ(directinput_create(0x0700, &directinput), directinput_old_version);
    EXPECT_EQ(directinput_create(0x0900, &directinput), directinput_beta_version);
}

// The first device stays attached without a slot, so the second one still gets slot 0 and the mask
// is 1.
TEST_F(SdlDevices, GameControllersTakeXInputSlotsButTheDualShock4NeverDoes) {
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x054C, 0x09CC, 6, 15, 0);
    EXPECT_EQ(connected_slots(), 0u);
    SDL_Joystick* pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x045E, 0x028E, 6, 15, 0);
    ASSERT_EQ(connected_slots(), 1u);

    XInputState before{};
    ASSERT_EQ(xinput_backend().get_state(0, &before), xinput_success);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, 32767); // down in SDL
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    sdl_game_devices_refresh();
    XInputState after{};
    ASSERT_EQ(xinput_backend().get_state(0, &after), xinput_success);
    EXPECT_NE(after.packet_number, before.packet_number);
    EXPECT_EQ(after.gamepad.buttons, xinput_a | xinput_dpad_left);
    // The stick's range is the same on both sides of the centre, so SDL's -32768 reads as -32767.
    // SDL's y grows downwards and XInput's upwards, so a full push down changes sign.
    EXPECT_EQ(after.gamepad.thumb_left_x, -32767);
    EXPECT_EQ(after.gamepad.thumb_left_y, -32767);
    EXPECT_EQ(after.gamepad.right_trigger, 255);
    XInputState again{};
    // Nothing moved between the two reads, so the packet number has to stand still; callers
    // compare it to tell whether the state is new.
    xinput_backend().get_state(0, &again);
    EXPECT_EQ(again.packet_number, after.packet_number);

    // Game controllers are XInput's: DirectInput lists them but the test tells them apart.
    DirectInput* directinput = nullptr;
    directinput_create(directinput_version, &directinput);
    for (const DeviceInstance& device : enumerate())
        EXPECT_TRUE(directinput->is_xinput_device(device.instance));

    // Removed, the pad frees its slot; a new one takes the first free slot.
    SDL_JoystickClose(pad);
    // The pad was attached last, so this drops its closed handle before TearDown could close it
    // again.
    opened_.pop_back();
    // Index 0 is the first device, still attached, so the pad is at 1.
    SDL_JoystickDetachVirtual(1);
    sdl_game_devices_refresh();
    EXPECT_EQ(connected_slots(), 0u);
}

TEST_F(SdlDevices, JoysticksBecomeDirectInputDevicesWithTheirObjectsAndState) {
    SDL_Joystick* stick = attach(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 0x1234, 0x5678, 2, 3, 1);
    std::vector<DeviceInstance> found = enumerate();
    ASSERT_EQ(found.size(), 1u);
    const DeviceInstance device = found[0];
    Guid product = directinput_product_guid(0x1234, 0x5678);
    EXPECT_EQ(std::memcmp(&device.product, &product, sizeof product), 0);
    // The product id fills the high half and the vendor id the low one: 0x5678 << 16 | 0x1234.
    EXPECT_EQ(device.product.data1, 0x56781234u);
    EXPECT_EQ(device.device_type & 0xFF, device_type_flight);
    EXPECT_EQ(connected_slots(), 0u);

    DirectInput* directinput = nullptr;
    directinput_create(directinput_version, &directinput);
    EXPECT_FALSE(directinput->is_xinput_device(device.instance));
    DirectInputDevice* di = nullptr;
    ASSERT_EQ(directinput->create_device(device.instance, &di), directinput_ok);
    DeviceCapabilities caps{};
    di->get_capabilities(&caps);
    EXPECT_EQ(caps.axes, 2u);
    EXPECT_EQ(caps.buttons, 3u);
    EXPECT_EQ(caps.povs, 1u);

    std::vector<DeviceObjectInstance> objects;
    di->enum_objects(
        [](const DeviceObjectInstance& object, void* out) {
            static_cast<std::vector<DeviceObjectInstance>*>(out)->push_back(object);
            return true;
        },
        &objects, object_all);
    // Two axes, one hat and three buttons come in that order, so the hat is objects[2] and the
    // second button is objects[4].
    ASSERT_EQ(objects.size(), 6u);
    EXPECT_EQ(objects[0].type, object_absolute_axis | make_object_instance(0));
    EXPECT_STREQ(objects[1].name, "Y Axis");
    EXPECT_EQ(objects[2].type, object_pov);
    EXPECT_EQ(objects[5].type, object_push_button | make_object_instance(2));

    // The state in the layout asked for: the hat first, then the second button, then an axis.
    ObjectDataFormat fields[] = {{0, objects[2].type}, {4, objects[4].type}, {8, objects[0].type}};
    EXPECT_EQ(di->poll(), directinput_not_acquired);
    // Each field pairs a byte offset with an object: 0, 4 and 8 in a state of 12 bytes. The format
    // has to be set before acquire, as the refusal further down shows.
    EXPECT_EQ(di->set_data_format({data_format_absolute_axes, 12, 3, fields}), directinput_ok);
    EXPECT_EQ(di->set_cooperative_level(0, cooperative_exclusive), directinput_invalid_param);
    EXPECT_EQ(di->set_cooperative_level(0, cooperative_exclusive | cooperative_background),
              directinput_ok);
    EXPECT_EQ(di->acquire(), directinput_ok);
    EXPECT_EQ(di->acquire(), directinput_no_effect);
    EXPECT_EQ(di->set_data_format({data_format_absolute_axes, 12, 3, fields}),
              directinput_acquired);

    uint32_t state[3];
    EXPECT_EQ(di->get_device_state(12, state), directinput_ok);
    EXPECT_EQ(state[0], pov_centred);
    SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_RIGHT);
    SDL_JoystickSetVirtualButton(stick, 1, 1);
    SDL_JoystickSetVirtualAxis(stick, 0, -32768);
    sdl_game_devices_refresh();
    EXPECT_EQ(di->poll(), directinput_no_effect);
    EXPECT_EQ(di->get_device_state(12, state), directinput_ok);
    // A hat gives its angle in hundredths of a degree clockwise from up, so right is 90 * 100 =
    // 9000.
    EXPECT_EQ(state[0], 9000u);
    // A pressed button sets the top bit of its byte at offset 4. The whole word equals 0x80, so
    // the three bytes behind it, which no field covers, are zero.
    EXPECT_EQ(state[1], 0x80u);
    EXPECT_EQ(int32_t(state[2]), -32768);
    // The range may change while the device is acquired and applies to the next read without a
    // refresh: the axis, still at its low end, goes from -32768 to -100.
    EXPECT_EQ(di->set_range(objects[0].type, -100, 100), directinput_ok);
    di->get_device_state(12, state);
    EXPECT_EQ(int32_t(state[2]), -100);
    EXPECT_EQ(di->get_device_state(8, state), directinput_invalid_param);

    // Unplugged, the device fails its poll; plugged again, it is a new instance.
    SDL_JoystickClose(stick);
    opened_.clear();
    SDL_JoystickDetachVirtual(0);
    sdl_game_devices_refresh();
    EXPECT_EQ(di->poll(), directinput_input_lost);
    EXPECT_EQ(di->get_device_state(12, state), directinput_input_lost);
    di->release();
    attach(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 0x1234, 0x5678, 2, 3, 1);
    found = enumerate();
    ASSERT_EQ(found.size(), 1u);
    // Vendor and product ids are the same as before, so an instance id can't be used to find a
    // device again after it was unplugged.
    EXPECT_NE(std::memcmp(&found[0].instance, &device.instance, sizeof device.instance), 0);
}

} // namespace
} // namespace korvalin::input
