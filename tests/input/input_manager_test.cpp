// The input manager: which devices the settings give, their update order, where the window's
// events go, and the focus reset.
#include "input/input_devices.h"
#include "input/pen_tablet.h"
#include "input/virtual_touch_panel.h"
#include "input/win32_keyboard.h"
#include "input/win32_message_keyboard.h"
#include "input/win32_mouse.h"
#include "tests/input/input_fixture.h"
#include "tests/support/doubles/fake_directinput.h"
#include "tests/support/doubles/fake_hid.h"
#include "tests/support/log_capture.h"

#include <string>

namespace korvalin::test {
namespace {

// Turns a controller list into its type strings, so that a failed comparison prints readable names
// in order instead of pointers.
std::vector<std::string> types(const Array<InputController*>& controllers) {
    std::vector<std::string> out;
    for (const InputController* c : controllers)
        out.push_back(c->type);
    return out;
}

TEST(InputManager, SettingsChooseTheKeyboardAndUnknownChoicesFallBackToWindows) {
    // A value of the wrong kind, such as 5, counts as no choice and is passed over silently. A
    // string that names no known device is logged. Both end with the Windows devices.
    const struct {
        const char* settings;
        bool keystate;
        const char* logged; // empty: nothing
    } cases[] = {
        {"", false, ""},
        {"keyboard = \"windows\" mouse = \"windows\"", false, ""},
        {"keyboard = \"keystate\"", true, ""},
        {"keyboard = 5", false, ""},
        {"keyboard = \"dvorak\"", false, "Unknown keyboard \"dvorak\""},
        {"mouse = \"trackball\"", false, "Unknown mouse \"trackball\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // The capture has to exist before the fixture, since the manager reads its settings and
        // logs while it is being constructed.
        LogCapture log;
        InputFixture input(c.settings);
        InputManager& m = input.manager;
        EXPECT_EQ(m.keystate_keyboard != nullptr, c.keystate);
        EXPECT_EQ(m.message_keyboard != nullptr, !c.keystate);
        // Exactly one of the two keyboards is made, and keyboard points to it through the common
        // base. The casts give both branches of the conditional that one type.
        EXPECT_EQ(m.keyboard, c.keystate ? static_cast<InputController*>(m.keystate_keyboard)
                                         : static_cast<InputController*>(m.message_keyboard));
        EXPECT_NE(m.win32_mouse, nullptr);
        EXPECT_EQ(m.mouse, m.win32_mouse);
        if (*c.logged)
            EXPECT_TRUE(log.contains(c.logged));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST(InputManager, ControllersComeInUpdateOrderAllOnTheManagersMemory) {
    InputFixture input;
    InputManager& m = input.manager;
    std::vector<std::string> pads = {"xbox_controller",
                                     "xbox_controller",
                                     "xbox_controller",
                                     "xbox_controller",
                                     "ps4_pad",
                                     "ps4_pad",
                                     "ps4_pad",
                                     "ps4_pad",
                                     "direct_input_controller",
                                     "direct_input_controller",
                                     "direct_input_controller",
                                     "direct_input_controller"};
    // The single devices come first and the pads last, so pads[0] is controllers[5]. The mouse
    // stands before the virtual touch panel, which reads it, so the panel works with mouse state
    // that is already up to date.
    std::vector<std::string> all = {"win32_keyboard", "win32_mouse", "pen_tablet",
                                    "generic_touch_panel", "virtual_touch_panel"};
    all.insert(all.end(), pads.begin(), pads.end());
    // The whole list is compared, so a new device, or one moved to another place, has to be
    // entered here too.
    EXPECT_EQ(types(m.controllers), all);
    EXPECT_EQ(types(m.pads), pads);
    EXPECT_EQ(m.controllers[2], m.tablet);
    EXPECT_EQ(m.controllers[4], m.simulated_touch_panel);
    EXPECT_EQ(m.controllers[5], m.pads[0]);
    EXPECT_EQ(static_cast<VirtualTouchPanel*>(m.simulated_touch_panel)->source_mouse,
              m.win32_mouse);
    EXPECT_STREQ(m.name(), "input");
    // The manager is itself the allocator its devices are given, so it has to outlive them.
    for (const InputController* c : m.controllers)
        EXPECT_EQ(c->allocator, &m);
    // Construction polled every device once.
    EXPECT_EQ(m.keyboard->connected, 1);
    EXPECT_EQ(m.mouse->connected, 1);
    EXPECT_EQ(m.simulated_touch_panel->connected, 1);
}

TEST(InputManager, SimulatedPanelTakesTheWindowsSize) {
    InputFixture input;
    input.manager.resize_simulated_touch_panel(640, 480);
    auto* panel = static_cast<VirtualTouchPanel*>(input.manager.simulated_touch_panel);
    // The window's whole pixels are kept as floats, here 640 by 480.
    EXPECT_EQ(panel->resolution[0], 640.0f);
    EXPECT_EQ(panel->resolution[1], 480.0f);
}

TEST(InputManager, KeystrokeTypedBetweenFramesShowsInTheNextUpdate) {
    InputFixture input;
    // The window layer's callbacks are static functions that take the manager as their first
    // argument. No frame runs between the three, so all of them wait for the same update.
    InputManager::on_keystroke(&input.manager, 233);
    InputManager::on_keystroke(&input.manager, 0xD83D); // a pair of units for one character
    InputManager::on_keystroke(&input.manager, 0xDE00);
    input.frame();
    u32 count = 0;
    const u32* codes = input.manager.message_keyboard->keystrokes(count);
    // The two halves of the surrogate pair, together U+1F600, stay two entries in the order they
    // arrived. Joining them is left to the reader of the list.
    EXPECT_EQ(std::vector<u32>(codes, codes + count), (std::vector<u32>{233, 0xD83D, 0xDE00}));
}

TEST(InputManager, ActivationClearsEveryButtonEdgeAndAxisOfEveryDevice) {
    InputFixture input;
    InputManager& m = input.manager;
    input.key_down('A', 0x1E);
    InputManager::on_mouse_button_down(&m, 0);
    Vector3 motion{4, 4, 0};
    InputManager::on_mouse_move(&m, &motion);
    input.frame();
    // These two asserts make sure that there is something to clear. The pressed mouse button also
    // puts one contact on the simulated panel, so the reset has to reach a device that was never
    // sent an event itself.
    ASSERT_EQ(m.keyboard->button_values['A'], 1.0f);
    ASSERT_EQ(static_cast<TouchPanel*>(m.simulated_touch_panel)->num_contacts(), 1u);

    InputManager::reset_all(&m, false);
    // No update is run between the reset and these checks, since polling could write new values.
    for (const InputController* c : m.controllers) {
        SCOPED_TRACE(c->type);
        for (f32 value : c->button_values)
            EXPECT_EQ(value, 0.0f);
        for (u32 word : c->pressed)
            EXPECT_EQ(word, 0u);
        for (const Vector3& axis : c->axis_values)
            EXPECT_EQ(axis.x, 0.0f);
        EXPECT_TRUE(c->scan_code_values.empty());
    }
    // The reset does not touch the connection, so the mouse still counts as present.
    EXPECT_EQ(m.mouse->connected, 1);
}

// The devices a report lists without a manager: the keyboard and the mouse every manager makes,
// then the game controllers attached, with DirectInput's type words, then the DualShock 4 pads the
// pad library would read, as gamepads under their own names (DirectInput's entry for such a pad
// is left out). Without DirectInput, only the keyboard, the mouse and the pads.
TEST(InputManager, TheDevicesItSeesAreListedWithoutOne) {
    using Listed = std::vector<std::pair<u32, std::string>>;
    auto listed = [] {
        Listed out;
        // The lambda captures nothing, so it can be passed as a plain function pointer, and the
        // list travels through the context argument. The name is copied into a string during the
        // call.
        list_input_devices(
            [](u32 type_word, const char* name, void* context) {
                static_cast<Listed*>(context)->push_back({type_word, name});
            },
            &out);
        return out;
    };
    // Both fakes are in place before the first question, which then finds no HID device at all.
    FakeHid hid;
    FakeDirectInput directinput;
    // Only the first of these three is listed: the second is known but not attached, and the third
    // is left to the pad library even while that sees no pad.
    directinput.plug(0x046D, 0xC216, 2, 0, 8, "Dual Action").type = input::device_type_gamepad;
    directinput.plug(0x044F, 0xB10A, 3, 1, 12, "Flight Stick").attached = false;
    directinput.plug(0x054C, 0x05C4, 6, 1, 14, "PS4 Controller");
    const Listed keyboard_and_mouse = {{0x13, "Win32 Keyboard"}, {0x12, "Win32 Mouse"}};
    Listed with_pad = keyboard_and_mouse;
    with_pad.push_back({input::device_type_gamepad, "Dual Action"});
    EXPECT_EQ(listed(), with_pad);

    // On USB, with and without a product string; over Bluetooth (no firmware number) and a
    // device of another maker the library would not read.
    hid.add("/dev/hidraw0", 0x054C, 0x05C4, 0x0100, {}).product = "Wireless Controller";
    // This one has no product string and must appear under the default name.
    hid.add("/dev/hidraw1", 0x054C, 0x09CC, 0x0100, {});
    // The number before the braces is the firmware version. With 0 the pad is skipped, although
    // its ids and its name match the first one.
    hid.add("/dev/hidraw2", 0x054C, 0x05C4, 0, {}).product = "Wireless Controller";
    hid.add("/dev/hidraw3", 0x046D, 0xC31C, 0x6400, {}).product = "USB Keyboard";
    const Listed pads = {{input::device_type_gamepad, "Wireless Controller"},
                         {input::device_type_gamepad, "DualShock 4"}};
    // Pads from the HID side come after the DirectInput devices; the comparison depends on the
    // order.
    with_pad.insert(with_pad.end(), pads.begin(), pads.end());
    EXPECT_EQ(listed(), with_pad);
    // Every device is checked, including the two left out of the list, so a path that rejects a
    // device has to close it too.
    for (const FakeHid::Device& device : hid.devices)
        EXPECT_EQ(device.open_now, 0) << device.path << " is closed after the question";

    // Makes the creation of DirectInput fail. The gamepad found through it disappears, while the
    // HID pads stay, since they are found without it.
    input::set_directinput_create_failure(input::directinput_not_initialized);
    Listed without_directinput = keyboard_and_mouse;
    without_directinput.insert(without_directinput.end(), pads.begin(), pads.end());
    EXPECT_EQ(listed(), without_directinput);
    // The failure is set through a free function and not on a fake, so it is taken back here
    // before another test creates DirectInput. The check above is an EXPECT, so this line is
    // reached even when it fails.
    input::set_directinput_create_failure(input::directinput_ok);
}

} // namespace
} // namespace korvalin::test
