// DirectInput pads: virtual controls and their mappings, assignment of attached devices, and the
// polling thread that finds new ones.
#include "input/direct_input.h"
#include "tests/input/pad_fixture.h"
#include "tests/support/log_capture.h"

#include <thread>

namespace korvalin::test {
namespace {

// One axis, one hat and one button: controls 0 and 1 are the axis's positive and negative
// halves, 2 to 5 the hat's up, down, left and right, 6 the button.
struct StickFixture : PadFixture {
    // The device has to be plugged in before the enumeration, because that call is what hands it
    // to pad 0. The last three arguments are the numbers of axes, hats and buttons.
    StickFixture() {
        directinput_backend.plug(0x1234, 0x0001, 1, 1, 1);
        directinput_enumerate_now();
    }
    DirectInputController& pad() { return directinput(0); }
    // Here object counts the device's own inputs, not virtual controls: 0 is the axis, 1 the hat,
    // 2 the button. One hat value therefore feeds controls 2 to 5. The write changes just the fake
    // device, so the tests run a frame before they read the pad.
    void set(int object, u32 value) { directinput_backend.joysticks[0].values[object] = value; }
};

constexpr u32 axis_pos = 0, axis_neg = 1, hat_up = 2, hat_down = 3, hat_left = 4, hat_right = 5,
              button = 6;

TEST(DirectInputController, VirtualControlsReadHatsAxesAndButtons) {
    StickFixture stick;
    DirectInputController& pad = stick.pad();
    ASSERT_TRUE(pad.has_device());
    ASSERT_EQ(pad.virtual_controls.size(), 7u);
    EXPECT_EQ(pad.virtual_control_kind(hat_right), virtual_dpad_right);
    EXPECT_STREQ(pad.virtual_control_name(hat_up), "Hat 0");

    // Hat values are hundredths of a degree clockwise from up. 9000 is 90 degrees, so right alone
    // reads 1; 4500 lies between up and right and sets both; 22500 is 225 degrees, down and left.
    // 0xFFFFFFFF is the centred hat and must not be taken for an angle.
    const struct {
        u32 hat;
        f32 up, down, left, right;
    } hats[] = {
        {9000, 0, 0, 0, 1},
        {4500, 1, 0, 0, 1},
        {22500, 0, 1, 1, 0},
        {0xFFFFFFFF, 0, 0, 0, 0},
    };
    for (const auto& h : hats) {
        SCOPED_TRACE(h.hat);
        stick.set(1, h.hat);
        stick.frame();
        EXPECT_EQ(pad.virtual_control_value(hat_up), h.up);
        EXPECT_EQ(pad.virtual_control_value(hat_down), h.down);
        EXPECT_EQ(pad.virtual_control_value(hat_left), h.left);
        EXPECT_EQ(pad.virtual_control_value(hat_right), h.right);
    }

    // Each half divides the raw value by its own end of the range, 32767 or -32768, and nothing is
    // clamped. At raw 32767 the positive half reads 1 and the negative one 32767 / -32768, just
    // above -1; at raw -32768 the positive half reads -32768 / 32767 = -1.0000305.
    const struct {
        i32 raw;
        f32 positive, negative;
    } axes[] = {
        {32767, 1.0f, -32767.0f / 32768.0f},
        {-32768, -1.0000305f, 1.0f},
        {0, 0.0f, 0.0f},
    };
    for (const auto& a : axes) {
        SCOPED_TRACE(a.raw);
        // The fake stores unsigned words, so a negative position goes in as its two's complement
        // and has to come back signed: the raw value read below is -32768 again.
        stick.set(0, u32(a.raw));
        stick.frame();
        EXPECT_EQ(pad.virtual_control_raw(axis_pos), a.raw);
        EXPECT_FLOAT_EQ(pad.virtual_control_value(axis_pos), a.positive);
        EXPECT_FLOAT_EQ(pad.virtual_control_value(axis_neg), a.negative);
    }
    // A range of no width would put zero in the divisor, so the control has to read 0 instead of
    // NaN or infinity.
    pad.virtual_controls[axis_pos].to = pad.virtual_controls[axis_pos].from;
    EXPECT_EQ(pad.virtual_control_value(axis_pos), 0.0f);

    // A pressed DirectInput button has its high bit set, 0x80. The control reads exactly 1, not a
    // fraction or multiple of the raw 128.
    stick.set(2, 0x80);
    stick.frame();
    EXPECT_EQ(pad.virtual_control_value(button), 1.0f);
    // Nothing is mapped yet, so the pad itself has not moved.
    for (f32 value : pad.button_values)
        EXPECT_EQ(value, 0.0f);
}

TEST(DirectInputController, ConfigureKeepsButtonsAndAxesWithoutAFromAndRefusesMissingTargets) {
    StickFixture stick;
    DirectInputController& pad = stick.pad();
    // The target is a button or an axis number depending on the binding, which is why 16 is
    // refused for a button and 3 already for an axis. Target -1 is stored as it stands and means
    // that the control drives nothing.
    const struct {
        i32 target;
        u32 control;
        i16 binding, from, to;
        bool stored;
    } cases[] = {
        {4, button, control_button, 0, 0, false},           // a button needs a from
        {0, hat_up, control_button, 0, 0, true},            // a hat does not
        {1, axis_pos, control_axis_y_neg, 1000, 10, true},  // an axis with its range
        {16, button, control_button, 127, 0, false},        // no button 16
        {3, axis_neg, control_axis_x_pos, 100, 0, false},   // no axis 3
        {0, button, 5, 127, 0, false},                      // no binding 5
        {-1, axis_pos, control_axis_x_pos, 32767, 0, true}, // unmapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " " << c.control << " " << c.binding);
        // Every case starts from the default mapping, otherwise a refused call would be compared
        // with what the case before it had stored.
        pad.reset_virtual_controls();
        // This has to be a copy taken before the call. A reference would name the same element as
        // after below, and the comparison for refused calls could not fail.
        VirtualControl before = pad.virtual_controls[c.control];
        LogCapture log;
        pad.configure_virtual_control(c.target, c.control, c.binding, c.from, c.to);
        // The message is expected for refused calls too, so it shows that a call was made, not
        // that its mapping was accepted.
        EXPECT_TRUE(log.contains("[Fake Stick] Configure virtual"));
        const VirtualControl& after = pad.virtual_controls[c.control];
        if (c.stored) {
            EXPECT_EQ(after.target, c.target);
            EXPECT_EQ(after.binding, c.binding);
            EXPECT_EQ(after.from, c.from);
            EXPECT_EQ(after.to, c.to);
        } else {
            EXPECT_EQ(after.target, before.target);
            EXPECT_EQ(after.binding, before.binding);
            EXPECT_EQ(after.from, before.from);
        }
    }

    // Past the list it answers as a pad without a device does.
    u32 past = pad.virtual_controls.size();
    // 7 and 8 are marks: the call must leave both output arguments untouched when the control does
    // not exist, so callers have to set them beforehand.
    i16 from = 7, to = 8;
    pad.virtual_control_range(past, from, to);
    EXPECT_EQ(from, 7);
    EXPECT_EQ(to, 8);
    EXPECT_EQ(pad.virtual_control_value(past), 0.0f);
    EXPECT_EQ(pad.virtual_control_raw(past), 0);
    EXPECT_EQ(pad.virtual_control_kind(past), 0);
    EXPECT_EQ(pad.virtual_control_target(past), 0);
    // The name is an empty string and not null, so a caller can print or compare it without a
    // check.
    EXPECT_STREQ(pad.virtual_control_name(past), "");
    // A call for a control past the list logs nothing, unlike a refused target above, so the two
    // kinds of refusal can be told apart in the log.
    LogCapture log;
    pad.configure_virtual_control(0, past, control_button, 127, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(DirectInputController, MappedControlsDriveButtonsAndAxesAndRestValuesCentreThem) {
    StickFixture stick;
    DirectInputController& pad = stick.pad();
    // The hat's up onto "d_up", the axis onto "right".x, the button onto "a".
    pad.configure_virtual_control(0, hat_up, control_button, 0, 0);
    // With from 32767 and to 0 the control reads (raw - to) / (from - to), so to is the value at
    // rest and from the one at full deflection.
    pad.configure_virtual_control(1, axis_pos, control_axis_x_pos, 32767, 0);
    pad.configure_virtual_control(12, button, control_button, 127, 0);
    stick.set(0, 16384);
    stick.set(1, 0);
    stick.set(2, 0x80);
    stick.frame();
    EXPECT_TRUE(pad.is_pressed(0));
    EXPECT_EQ(pad.axis_values[2].y, 1.0f); // the hat also moves "dpad"
    // The quotient is 0.500015. The tolerance of 1e-6 is tight enough to tell it from 0.5, which a
    // division by 32768 would give.
    EXPECT_NEAR(pad.axis_values[1].x, 16384.0f / 32767.0f, 1e-6);
    EXPECT_TRUE(pad.is_pressed(12));

    // The stick's present position becomes the rest end of its range. Raw 16384 then reads (16384
    // - 16384) / (32767 - 16384) = 0 from the next frame on, while the button, still held down,
    // keeps reading 1.
    pad.capture_rest_values();
    EXPECT_EQ(pad.virtual_controls[axis_pos].to, 16384);
    stick.frame();
    EXPECT_EQ(pad.axis_values[1].x, 0.0f);
    EXPECT_EQ(pad.button_values[12], 1.0f);

    EXPECT_EQ(pad.virtual_control_target(button), 12);
    Array<u32> found(default_allocator());
    // The search needs the binding as well as the target, since the same number can mean a button
    // or an axis.
    pad.find_virtual_controls(12, control_button, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], button);
}

TEST(DirectInput, DevicesGoToFreePadsOnceEachAndAFifthWaitsForAFreedPad) {
    PadFixture pads;
    FakeDirectInput& fake = pads.directinput_backend;
    // Five acceptable devices for four pads. They are plugged in ahead of the four that must be
    // refused, so joysticks 0 to 3 match pads 0 to 3 and joystick 4 is the one left waiting.
    for (int i = 0; i < 5; ++i)
        fake.plug(0x1234, u16(0x10 + i), 2, 0, 4);
    fake.plug(0x054C, 0x05C4, 2, 0, 4);                                         // never taken
    fake.plug(0x045E, 0x028E, 2, 0, 4);                                         // never taken
    fake.plug(0x1234, 0x0100, 2, 0, 4).xinput = true;                           // an XInput pad
    // The low byte of a DirectInput type word is the kind of device and the next byte its subtype.
    // The extra 0x100 makes sure that the kind is compared without the subtype.
    fake.plug(0x1234, 0x0101, 2, 0, 4).type = input::device_type_mouse | 0x100; // a mouse
    LogCapture log;
    directinput_enumerate_now();
    directinput_enumerate_now(); // held devices are not taken twice
    for (u32 pad = 0; pad < 4; ++pad) {
        DirectInputController& c = pads.directinput(pad);
        ASSERT_TRUE(c.has_device());
        // The fake numbers its instance GUIDs from 1 in plugging order, so data1 tells which
        // device a pad holds.
        EXPECT_EQ(c.instance_guid.data1, pad + 1);
        // The count would be 2 if the second enumeration had opened a held device again.
        EXPECT_EQ(fake.joysticks[pad].devices_made, 1);
    }
    // With no pad free the fifth device is not even created. The refused ones below are not
    // either, so they are filtered out before any device object is made.
    EXPECT_EQ(fake.joysticks[4].devices_made, 0);
    for (size_t j = 5; j < fake.joysticks.size(); ++j)
        EXPECT_EQ(fake.joysticks[j].devices_made, 0);

    DirectInputController& first = pads.directinput(0);
    EXPECT_STREQ(first.name, "Fake Stick");
    EXPECT_STREQ(first.instance_guid_text, "00000001-FA4E-0000-0102-030405060708");
    // The first group holds the product number 0x0010 in its high half and 0x1234, the first
    // argument of plug, in its low half.
    EXPECT_STREQ(first.product_guid_text, "00101234-0000-0000-0000-504944564944");
    EXPECT_TRUE(log.contains("Assigned controller: Fake Stick [00000001-FA4E-0000-0102-"
                             "030405060708] [00101234-0000-0000-0000-504944564944]"));
    EXPECT_TRUE(log.contains("[Fake Stick] Device Capabilities: 4 buttons, 2 axes, 0 POVs"));
    // Background access keeps the pad readable while another window has the focus; exclusive
    // access keeps other programs from acquiring it exclusively.
    EXPECT_EQ(fake.joysticks[0].cooperative_flags,
              input::cooperative_exclusive | input::cooperative_background);

    // Unplugged: the next poll fails and frees the pad, which the fifth device then gets.
    fake.unplug(1);
    pads.frame();
    DirectInputController& second = pads.directinput(1);
    EXPECT_FALSE(second.has_device());
    EXPECT_EQ(second.connected, 0);
    // A freed pad gets its default name back, ending in the pad's own index.
    EXPECT_STREQ(second.name, "Direct Input Controller 1");
    EXPECT_TRUE(log.contains("Failed to poll DirectInputDevice: Input lost"));
    directinput_enumerate_now();
    EXPECT_TRUE(second.has_device());
    EXPECT_EQ(second.instance_guid.data1, 5u);
    // Four and not five: the device object of the unplugged stick was released when its pad was
    // freed.
    EXPECT_EQ(fake.live_devices, 4);
}

TEST(DirectInput, EachFailedAssignmentStepIsLoggedAndLeavesThePadFree) {
    using Call = FakeDirectInput::Call;
    // Each row makes one call of the assignment fail. Acquire appears twice because "Already
    // acquired" is no error code in DirectInput, yet the assignment has to give up on it as well.
    // In the last row 0x80001234 has no text of its own and is printed as a signed decimal, 4660 -
    // 2147483648 = -2147478988.
    const struct {
        Call call;
        input::DirectInputResult result;
        const char* logged;
    } cases[] = {
        {FakeDirectInput::create, input::directinput_out_of_memory,
         "Failed to create DirectInputDevice: Out of memory"},
        {FakeDirectInput::info, input::directinput_not_initialized,
         "Failed to retrieve device info: Not initialized"},
        {FakeDirectInput::format, input::directinput_invalid_param,
         "Failed to SetDataFormat: Invalid param"},
        {FakeDirectInput::cooperative, input::directinput_other_app_has_priority,
         "Failed to SetCooperativeLevel: Other app has prio"},
        {FakeDirectInput::acquire, input::directinput_no_effect,
         "Failed to acquire DirectInputDevice: Already acquired"},
        {FakeDirectInput::acquire, input::directinput_not_acquired,
         "Failed to acquire DirectInputDevice: Not acquired"},
        {FakeDirectInput::poll, input::directinput_input_lost,
         "Failed to poll DirectInputDevice: Input lost"},
        {FakeDirectInput::state, int32_t(0x80001234u),
         "Failed to GetDeviceState: Unknown error (-2147478988)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        PadFixture pads;
        pads.directinput_backend.plug(0x1234, 0x0001, 1, 1, 1).fail[c.call] = c.result;
        LogCapture log;
        directinput_enumerate_now();
        EXPECT_TRUE(log.contains(c.logged));
        // The assignment is announced only once every step has succeeded, including the first poll
        // and state read.
        EXPECT_FALSE(log.contains("Assigned controller"));
        DirectInputController& pad = pads.directinput(0);
        EXPECT_FALSE(pad.has_device());
        // Whatever the earlier steps had built is undone: no controls, no state buffer, the
        // default name and no device object left alive, so a later enumeration finds the pad free.
        EXPECT_TRUE(pad.virtual_controls.empty());
        EXPECT_EQ(pad.raw_state, nullptr);
        EXPECT_STREQ(pad.name, "Direct Input Controller 0");
        EXPECT_EQ(pads.directinput_backend.live_devices, 0);
    }
}

TEST(DirectInput, ResultsReadAsTheirTexts) {
    const struct {
        u32 result;
        const char* text;
    } cases[] = {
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
        {7, "Unknown error (7)"},
    };
    // Results are signed, and failures have the top bit set. The table keeps them unsigned so that
    // they can be written in hexadecimal.
    for (const auto& c : cases)
        EXPECT_STREQ(directinput_result_text(i32(c.result)), c.text);
}

TEST(DirectInput, PollingEnumeratesAtOnceThenEveryFiveSecondsOfClockTime) {
    PadFixture pads;
    FakeDirectInput& fake = pads.directinput_backend;
    EXPECT_TRUE(directinput_auto_poll());
    // The polling thread enumerates as soon as it starts; the stick comes after that.
    while (fake.enumerations() < 2)
        std::this_thread::yield();
    fake.plug(0x1234, 0x0001, 1, 0, 2);
    DirectInputController& pad = pads.directinput(0);
    // The frame limit turns a stick that is never found into a failed assertion instead of a hang;
    // the yield gives the polling thread time to run.
    for (int frame = 0; frame < 1000000 && !pad.has_device(); ++frame) {
        pads.frame();
        std::this_thread::yield();
    }
    ASSERT_TRUE(pad.has_device());
    std::vector<u64> times;
    {
        // The polling thread may still be adding times, so they are copied under the fake's lock
        // and checked after it is released.
        std::lock_guard hold(fake.lock);
        times = fake.enumeration_times;
    }
    // The manager's own enumeration and the polling thread's first one find nothing; the next
    // one, 5000 ms of clock time later, finds the stick.
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(times[0], 0u);
    EXPECT_EQ(times[1], 0u);
    EXPECT_EQ(times[2], 5000u);

    directinput_set_auto_poll(false);
    EXPECT_FALSE(directinput_auto_poll());
    // Polling is left switched on, as the test found it.
    directinput_set_auto_poll(true);
    EXPECT_TRUE(directinput_auto_poll());
}

} // namespace
} // namespace korvalin::test
