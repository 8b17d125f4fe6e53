// PS4 pads over the pad library: what a state turns into, what goes back to the pad, and the
// library's own threads carrying a pad from discovery to a poll.
#include "foundation/memory/memory_globals.h"
#include "input/ps4_pad.h"
#include "tests/input/pad_test_fixture.h"

namespace korvalin::test {
namespace {

// Brings one pad to the point where reports can flow: the base starts the library, the pad object
// opens its port, the device is plugged in, a discovery pass finds it and the reader claims it.
// Members are built in the order they are declared, so the pad exists before the device does.
struct Ps4Fixture : PadLibraryFixture {
    Ps4Fixture() : device(plug_ds4(hid, "/dev/hidraw0")) {
        pass();
        EXPECT_TRUE(begin(0));
    }
    // Takes one report the whole way: the reader's step moves it from the HID into the library,
    // then update turns the library's state into axes and buttons.
    void report(const Bytes& bytes) {
        hid.push_report(device, bytes);
        EXPECT_TRUE(step(0));
        pad.update(0.0f);
    }

    Ps4Pad pad{default_allocator(), 0};
    FakeHid::Device& device;
};

TEST(Ps4Pad, SticksTriggersAndButtonsComeFromTheState) {
    Ps4Fixture f;
    // The two axes are scaled from different centres: x is (value - 127) / 128 and y is (128 -
    // value) / 128. So 0 gives -127/128 and 1, 255 gives 1 and -127/128, and a resting 128 leaves
    // x at 1/128.
    const struct {
        u8 value;
        f32 x, y; // from left_x and left_y = value
    } sticks[] = {{0, -0.9921875f, 1.0f}, {128, 0.0078125f, 0.0f}, {255, 1.0f, -0.9921875f}};
    for (const auto& s : sticks) {
        Bytes r = ds4_report();
        r[1] = r[2] = s.value;
        r[8] = s.value; // L2
        f.report(r);
        EXPECT_FLOAT_EQ(f.pad.axis_values[Ps4Pad::left_axis].x, s.x);
        EXPECT_FLOAT_EQ(f.pad.axis_values[Ps4Pad::left_axis].y, s.y);
        EXPECT_FLOAT_EQ(f.pad.button_values[Ps4Pad::l2], s.value / 255.0f);
    }
    Bytes r = ds4_report();
    // 0x25 splits into 5 for the hat and 2 for cross.
    r[5] = 0x25;                                            // cross, hat down and left
    r[7] = 0x03;                                            // PS button and touch-pad click
    r[35] = 0x02, r[36] = 0xC0, r[37] = 0x03, r[38] = 0x3A; // finger 2 at (960, 931)
    f.report(r);
    EXPECT_TRUE(f.pad.is_pressed(Ps4Pad::cross));
    EXPECT_TRUE(f.pad.is_pressed(Ps4Pad::touch));
    EXPECT_EQ(f.pad.axis_values[Ps4Pad::dpad_axis].x, -1.0f);
    EXPECT_EQ(f.pad.axis_values[Ps4Pad::dpad_axis].y, -1.0f);
    // The x of a finger has 12 bits: 0xC0 below the low four bits of byte 37, 3, is 0x3C0 = 960,
    // half of the pad's width of 1920.
    EXPECT_FLOAT_EQ(f.pad.axis_values[Ps4Pad::touch_1].x, 960.0f / 1920);
    // The z of a touch axis carries the finger's number, and -1 where no finger is.
    EXPECT_FLOAT_EQ(f.pad.axis_values[Ps4Pad::touch_1].z, 2.0f);
    EXPECT_EQ(f.pad.axis_values[Ps4Pad::touch_2].z, -1.0f);
    // The report's motion bytes are all 0 and no time passes, so the pad still lies in its
    // starting pose.
    EXPECT_EQ(f.pad.axis_values[Ps4Pad::orientation_forward].y, 1.0f);
    EXPECT_EQ(f.pad.axis_values[Ps4Pad::orientation_up].z, 1.0f);
    EXPECT_EQ(f.pad.controller_type(), 0);
    EXPECT_EQ(f.pad.user_id(), 1);
}

TEST(Ps4Pad, MotorsAndTheLightBarReachThePad) {
    Ps4Fixture f;
    f.report(ds4_report());
    const struct {
        f32 level;
        // 0.5 has to arrive as 128; cutting off 127.5 would give 127. Levels outside 0 to 1 are
        // clamped.
        u8 sent;
    } motors[] = {{0.5f, 128}, {1.7f, 255}, {-0.3f, 0}};
    for (const auto& m : motors) {
        f.pad.rumble_motors[0].level = m.level; // small
        f.pad.rumble_motors[1].level = 1.0f;    // large
        f.device.writes.clear();
        // The update leaves the speeds with the library, and serve_output then carries them to the
        // device, so both are needed before looking at the writes.
        f.pad.update(0.05f);
        f.serve_output();
        ASSERT_FALSE(f.device.writes.empty());
        EXPECT_EQ(f.device.writes.back()[4], m.sent);
        EXPECT_EQ(f.device.writes.back()[5], 255);
    }
    f.device.writes.clear();
    // The colour is 0xRRGGBB: 0xFF, 0x80 and 0x00 go to bytes 6, 7 and 8 as red, green and blue.
    f.pad.set_light_bar(0x00FF8000);
    f.serve_output();
    ASSERT_EQ(f.device.writes.size(), 1u);
    EXPECT_EQ(f.device.writes[0][6], 255);
    EXPECT_EQ(f.device.writes[0][7], 128);
    EXPECT_EQ(f.device.writes[0][8], 0);
}

TEST(Ps4Pad, ScriptDeadZonesSurviveAReopenAndUnpluggingKeepsTheValues) {
    Ps4Fixture f;
    Bytes r = ds4_report();
    r[5] = 0x28; // cross
    f.report(r);
    // Only the left stick is changed, so that after the reopen the right one shows the default,
    // 13/128, beside it.
    f.pad.dead_zones[Ps4Pad::left_axis] = {DeadZoneMode::independent, 0.3f, 1};
    f.pad.open_port(1);
    EXPECT_EQ(f.pad.dead_zones[Ps4Pad::left_axis].mode, DeadZoneMode::independent);
    EXPECT_EQ(f.pad.dead_zones[Ps4Pad::right_axis].mode, DeadZoneMode::circular);
    EXPECT_FLOAT_EQ(f.pad.dead_zones[Ps4Pad::right_axis].size, 0.1015625f);
    EXPECT_EQ(f.pad.previous_user_id(), 1);

    f.hid.unplug(f.device);
    // The failed step is how the reader learns of the unplugging. It must end before the update
    // for the pad to see the device gone.
    EXPECT_FALSE(f.step(0));
    f.end(0);
    f.pad.update(0.0f);
    EXPECT_EQ(f.pad.connected, 0);
    EXPECT_TRUE(f.pad.disconnected_this_frame());
    EXPECT_EQ(f.pad.controller_type(), Ps4Pad::no_controller);
    // Held buttons freeze when the pad goes: cross stays at 1 and gives no release edge. Callers
    // have to look at connected.
    EXPECT_EQ(f.pad.button_values[Ps4Pad::cross], 1.0f);
    EXPECT_FALSE(f.pad.is_released(Ps4Pad::cross));
}

TEST(PadLibraryThreads, APadArrivesIsClaimedReachesThePollAndStopEndsEveryThread) {
    // The fakes are declared first because the library's threads use them until the stop.
    FakeInputClock clock;
    FakeHid hid;
    FakeHid::Device& device = plug_ds4(hid, "/dev/hidraw0");
    ASSERT_EQ(start_pad_library(), pad_ok);
    {
        Ps4Pad pad(default_allocator(), 0);
        Bytes pressed = ds4_report();
        pressed[5] = 0x28; // cross
        hid.push_report(device, pressed);
        // The reader stores a report before it reads the next, so once this second one is read
        // the first is in the slot.
        hid.push_report(device, pressed);
        hid.wait_until_read(device);
        pad.update(0.0f);
        EXPECT_EQ(pad.connected, 1);
        EXPECT_TRUE(pad.is_pressed(Ps4Pad::cross));
    }
    // The stop has to leave nothing behind: the device closed, the thread handles null and the
    // device record without a path.
    stop_pad_library();
    EXPECT_EQ(device.open_now, 0);
    PadLibrary& library = pad_library();
    EXPECT_EQ(library.enumeration_thread, os::null_thread_handle);
    EXPECT_EQ(library.output_thread, os::null_thread_handle);
    for (os::ThreadHandle reader : library.readers)
        EXPECT_EQ(reader, os::null_thread_handle);
    EXPECT_EQ(library.devices[0].path, nullptr);
}

} // namespace
} // namespace korvalin::test
