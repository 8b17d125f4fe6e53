// The pad library on the fake HID with its threads off: its public calls, discovery, readers,
// motion and output reports.
#include "tests/input/pad_test_fixture.h"

#include <zlib.h>

#include <tuple>

namespace korvalin::test {
namespace {

TEST(PadLibrary, PortsOpenOnceWithValidArgumentsAndHandlesCountGenerations) {
    // Both calls come before the fixture, which starts the library, and must answer with an error
    // instead of opening or reading anything.
    EXPECT_EQ(pad_open(1, 0, 0), pad_not_initialised);
    PadState state;
    EXPECT_EQ(pad_read_state(0x101, &state), pad_not_initialised);
    PadLibraryFixture library;
    // A handle is the generation times 256 plus the port: 0x101 is generation 1 of port 1.
    EXPECT_EQ(pad_open(1, 0, 0), 0x101);
    EXPECT_EQ(pad_open(1, 0, 0), pad_port_already_open);
    // Refused are ports 0 and 5, then port 2 with a nonzero second or third argument. Port 1 is
    // left out because it is open and would give a different error.
    for (auto [port, a, b] : {std::tuple{0, 0, 0}, {5, 0, 0}, {2, 1, 0}, {2, 0, 1}})
        EXPECT_EQ(pad_open(port, a, b), pad_invalid_argument);

    // The two colours stand on either side of the darkness limit: with every component at 12 the
    // colour is refused, while a single component at 13 is enough.
    PadLightBar grey{12, 12, 12}, red{13, 0, 0};
    EXPECT_EQ(pad_set_light_bar(0x101, &grey), pad_colour_refused);
    EXPECT_EQ(pad_set_light_bar(0x101, &red), pad_ok);
    EXPECT_EQ(pad_set_light_bar(0x777, &red), pad_invalid_handle);

    // No pad yet: the reset record.
    EXPECT_EQ(pad_read_state(0x101, &state), pad_ok);
    // The reset record describes a pad lying still: sticks centred at 0x80 of 0 to 255, an
    // identity rotation with its 1 in the last component, and 1 g along y.
    EXPECT_EQ(state.connected, 0);
    EXPECT_EQ(state.left_x, 0x80);
    EXPECT_EQ(state.orientation[3], 1.0f);
    EXPECT_EQ(state.acceleration[1], 1.0f);
    EXPECT_EQ(pad_read_state(0x101, nullptr), pad_invalid_argument);

    EXPECT_EQ(pad_close(0x101), pad_ok);
    EXPECT_EQ(pad_close(0x101), pad_invalid_handle);
    EXPECT_EQ(pad_close(0), pad_invalid_handle);
    // Generations 2 to 255, then 1 again.
    i32 handle = 0;
    for (int i = 0; i < 254; ++i) {
        handle = pad_open(1, 0, 0);
        pad_close(handle);
    }
    // The 254 rounds start at generation 2, so the last handle is 0xFF01. The next generation
    // would no longer fit a byte and goes back to 1, skipping 0, so a handle value comes round
    // again after 255 opens of its port.
    EXPECT_EQ(handle, (255 << 8) + 1);
    EXPECT_EQ(pad_open(1, 0, 0), 0x101);
}

TEST(PadLibrary, DiscoveryTakesSupportedPadsOnceAndRejectsTheRest) {
    const struct {
        // The first two cases differ only in the version: 0x0022 is turned away and 0x0023 is
        // taken. The last one shows that a known product number does not help when the vendor is
        // another.
        uint16_t vendor, product, version;
        bool taken;
    } cases[] = {
        {0x054C, 0x05C4, 0x0022, false}, {0x054C, 0x05C4, 0x0023, true},
        {0x054C, 0x09CC, 0x00FF, true},  {0x054C, 0x0268, 0x0100, false},
        {0x1234, 0x05C4, 0x0100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.vendor << " " << c.product << " " << c.version);
        PadLibraryFixture library;
        FakeHid::Device& device =
            library.hid.add("/dev/hidraw0", c.vendor, c.product, c.version, {});
        library.pass();
        library.pass();
        EXPECT_EQ(device.opens, 1); // taken or rejected, never opened again
        // A path in the record means that the pad has taken it; a rejected pad leaves the record
        // empty.
        EXPECT_EQ(library.device(0)->path != nullptr, c.taken);
    }
    // Each hexadecimal digit is read as a decimal one, and digits above 9 count as 9: 0x00FF gives
    // 99, and 0x1A2B gives 1, 9, 2, 9.
    EXPECT_EQ(pad_firmware_number(0x0100), 100);
    EXPECT_EQ(pad_firmware_number(0x00FF), 99);
    EXPECT_EQ(pad_firmware_number(0x1A2B), 1929);
}

TEST(PadLibrary, AFifthPadWaitsForAFreeRecordAndAReplugGetsAFreshOne) {
    PadLibraryFixture library;
    for (int i = 0; i < 5; ++i)
        plug_ds4(library.hid, "/dev/hidraw" + std::to_string(i));
    library.pass();
    FakeHid::Device& fifth = library.hid.devices[4];
    // The four records are taken by the first four pads, and the fifth must not be left open while
    // it waits.
    EXPECT_EQ(fifth.open_now, 0);
    ASSERT_TRUE(library.begin(1));
    library.hid.unplug(library.hid.devices[1]);
    // The step fails once the pad is gone, which is the reader's signal to stop. The record is
    // given back by end(), not by the failed step, and only then can the next pass hand it to the
    // waiting pad.
    EXPECT_FALSE(library.step(1));
    library.end(1);
    EXPECT_EQ(library.device(1)->path, nullptr);
    library.pass();
    ASSERT_NE(library.device(1)->path, nullptr);
    EXPECT_STREQ(library.device(1)->path, "/dev/hidraw4");
    EXPECT_EQ(fifth.open_now, 1);
}

TEST(PadLibrary, ReadersRefusePadsTheyCannotServe) {
    // Each of the four descriptions changes one value of the default pad, so a refusal can have no
    // other cause.
    auto refusing = [] {
        Ds4Description d;
        d.refusing = true;
        return d;
    }();
    auto old = [] {
        Ds4Description d;
        d.version_word = 0x30FF;
        return d;
    }();
    auto short_input = [] {
        Ds4Description d;
        d.input_length = 40;
        return d;
    }();
    auto short_feature = [] {
        Ds4Description d;
        d.info_count = 40;
        return d;
    }();
    for (const Ds4Description& d : {refusing, old, short_input, short_feature}) {
        PadLibraryFixture library;
        plug_ds4(library.hid, "/dev/hidraw0", d);
        library.pass();
        // Discovery has accepted the pad by now; it is the reader that turns it down, before any
        // slot is claimed.
        EXPECT_FALSE(library.begin(0));
        EXPECT_EQ(pad_library().slots[0].active, 0);
        // Needed although begin() failed: the record has to be free again for the next pass to
        // open the pad a second time.
        library.end(0);
        // Not rejected: the next pass opens it again.
        library.pass();
        EXPECT_EQ(library.hid.devices[0].opens, 2);
    }
}

TEST(PadLibrary, HandshakePadGetsBothFeatureReportsAndTheClaimSetsUpTheSlot) {
    PadLibraryFixture library;
    Ds4Description d;
    d.handshake = true;
    FakeHid::Device& device = plug_ds4(library.hid, "/dev/hidraw0", d);
    // The port is opened before the pad arrives, so the claim finds a waiting handle and can give
    // it to the slot together with the port's colour.
    i32 handle = pad_open(2, 0, 0);
    library.pass();
    ASSERT_TRUE(library.begin(0));
    ASSERT_EQ(device.features_set.size(), 2u);
    // The reports are compared whole, so their lengths of 23 and 17 bytes count as much as their
    // contents. Byte 0 is the report's number, and apart from it only the 0x02 in the second is
    // not zero.
    Bytes first(23, 0);
    first[0] = 0x13;
    EXPECT_EQ(device.features_set[0], first);
    Bytes second(17, 0);
    second[0] = 0x14;
    second[1] = 0x02;
    EXPECT_EQ(device.features_set[1], second);

    const PadSlot& slot = pad_library().slots[0];
    EXPECT_EQ(slot.active, 1);
    EXPECT_EQ(slot.handle, handle);
    EXPECT_EQ(slot.connection_count, 1);
    ASSERT_EQ(slot.calibration_valid, 1);
    for (int axis = 0; axis < 3; ++axis) {
        // 540 degrees per second correspond to 1000 counts, so one count is 0.54 degrees or about
        // 0.0094 radians per second. For acceleration, 2 g spread over 16384 counts make a reading
        // of 8192 equal to 1 g.
        EXPECT_FLOAT_EQ(slot.calibration.gyro_scale[axis], 540 * 0.017453292f / 1000);
        EXPECT_FLOAT_EQ(slot.calibration.accel_offset[axis], 0.0f);
        EXPECT_FLOAT_EQ(slot.calibration.accel_scale[axis], 2.0f / 16384);
        // The bias tracker works in raw counts, so its factor is the inverse: about 1.85 counts
        // for one degree per second. Its limit of 6 degrees per second is about 11.1 counts.
        EXPECT_FLOAT_EQ(slot.bias_tracker.counts_per_dps[axis], 1000.0f / 540);
        EXPECT_FLOAT_EQ(slot.bias_tracker.max_correction[axis], 6 * 1000.0f / 540);
    }
    // The claim sent the initial rumble, then port 2's colour.
    ASSERT_EQ(device.writes.size(), 2u);
    // Byte 1 says which parts of the report apply: 0x01 the rumble, 0x02 the light bar. The colour
    // starts at byte 6, so port 2 shows red at 64.
    EXPECT_EQ(device.writes[0][1], 0x01);
    EXPECT_EQ(device.writes[1][1], 0x02);
    EXPECT_EQ(device.writes[1][6], 64);

    PadControllerInformation information;
    EXPECT_EQ(pad_get_controller_information(handle, &information), pad_ok);
    EXPECT_EQ(information.connected, 0); // no report yet
    // A claimed slot does not yet count as connected; the first input report that a step reads
    // makes it so.
    library.hid.push_report(device, ds4_report());
    ASSERT_TRUE(library.step(0));
    pad_get_controller_information(handle, &information);
    EXPECT_EQ(information.connected, 1);
    EXPECT_EQ(information.left_dead_zone, 13);
    EXPECT_EQ(information.touch_pad_width, 1920);
    EXPECT_FLOAT_EQ(information.touch_pad_density, 44.86f);
}

TEST(PadLibrary, ZeroRangesLeaveTheCalibrationInvalid) {
    // The 17 words are three zero offsets, a plus and a minus reading for each gyro axis, two
    // speeds, and a plus and a minus reading for each acceleration axis. Here the first gyro pair
    // is 0 and 0, which leaves no range to divide by.
    i16 gyro_zero[17] = {0,   0,   0,    0,     0,    1000,  -1000, 1000, -1000,
                         540, 540, 8192, -8192, 8192, -8192, 8192,  -8192};
    // The same for the first acceleration pair, words 11 and 12. One axis without a range is
    // enough to refuse the whole calibration.
    i16 accel_zero[17] = {0,   0,   0, 1000, -1000, 1000,  -1000, 1000, -1000,
                          540, 540, 0, 0,    8192,  -8192, 8192,  -8192};
    PadCalibration calibration{};
    EXPECT_FALSE(pad_compute_calibration(gyro_zero, calibration));
    EXPECT_FALSE(pad_compute_calibration(accel_zero, calibration));
}

TEST(PadInputReport, ReportsDecodeAsTheTableSays) {
    // The low half of byte 5 is a direction, not a set of bits: 5 means down and left, and both 8
    // and 15 mean none. Its high half and the other two bytes have one bit per button, so 0xF8 is
    // all four face buttons with no direction.
    const struct {
        int byte;
        uint8_t value;
        uint32_t buttons;
    } bits[] = {
        {5, 0x05, pad_down | pad_left},
        {5, 0x08, 0},
        {5, 0x0F, 0},
        {5, 0xF8, pad_square | pad_cross | pad_circle | pad_triangle},
        {6, 0xFF, pad_l1 | pad_r1 | pad_l2 | pad_r2 | pad_share | pad_options | pad_l3 | pad_r3},
        {7, 0x03, pad_ps | pad_touch_click},
    };
    // Shared by all the cases, so each decode has to replace the buttons completely: the second
    // case expects 0 right after down and left were set.
    PadStateEntry entry;
    PadMotionSample sample;
    for (const auto& b : bits) {
        Bytes r = ds4_report();
        r[b.byte] = b.value;
        ASSERT_TRUE(pad_decode_input_report(r.data(), 64, entry, sample));
        EXPECT_EQ(entry.buttons, b.buttons) << int(b.byte) << " " << int(b.value);
    }

    Bytes r = ds4_report();
    r[35] = 0x80; // first finger lifted
    // The second finger has its top bit clear and so is touching, with id 5. Since the first is
    // lifted, this one must move up to touches[0].
    r[39] = 0x05;
    // Two 12-bit numbers share three bytes. x takes 0x34 and the low half of 0x12, giving 0x234; y
    // takes the high half of 0x12 below 0xAB, giving 0xAB1.
    r[40] = 0x34, r[41] = 0x12, r[42] = 0xAB;
    r[13] = 0x34, r[14] = 0x12; // gyro x
    r[23] = 0x00, r[24] = 0x80; // accel z
    // 43 bytes is the shortest report accepted, as it just includes byte 42, the last one of the
    // second finger. With 42 bytes the decode fails.
    ASSERT_TRUE(pad_decode_input_report(r.data(), 43, entry, sample));
    EXPECT_EQ(entry.touch_count, 1);
    EXPECT_EQ(entry.touches[0].id, 5);
    EXPECT_EQ(entry.touches[0].x, 0x234);
    EXPECT_EQ(entry.touches[0].y, 0xAB1);
    EXPECT_EQ(sample.gyro[0], 0x1234);
    EXPECT_EQ(sample.accel[2], -32768);
    EXPECT_FALSE(pad_decode_input_report(r.data(), 42, entry, sample));
}

TEST(PadInputReport, BiasFollowsStillWindowsByAtMostTheLimit) {
    i16 c[17] = {0,   0,   0,    1000,  -1000, 1000,  -1000, 1000, -1000,
                 540, 540, 8192, -8192, 8192,  -8192, 8192,  -8192};
    const struct {
        i16 x;
        bool moving; // y wanders past its spread limit
        f32 bias_x;
    } cases[] = {{4, false, 4.0f}, {40, false, 6 * 1000.0f / 540}, {4, true, 0.0f}};
    // A steady 4 is taken over whole, and 40 is cut to the limit of about 11.1 counts. In the
    // third case x is just as steady, but the wandering y spoils the window for every axis, so the
    // bias stays 0.
    for (const auto& k : cases) {
        GyroBiasTracker tracker;
        pad_setup_bias_tracker(c, tracker);
        bool moved = false;
        // 250 samples make up one window, so only the result of the last call matters. The count
        // is back at 0 afterwards even when the window was discarded.
        for (int i = 0; i < 250; ++i) {
            i16 g[3] = {k.x, i16(k.moving && i % 2 ? 50 : 0), 0};
            moved = pad_track_bias(tracker, g);
        }
        EXPECT_EQ(moved, !k.moving);
        EXPECT_FLOAT_EQ(tracker.bias[0], k.bias_x);
        EXPECT_EQ(tracker.count, 0);
    }
}

TEST(PadLibrary, MotionRestsForTenReportsAndTheRingWrapsAtSixtyFour) {
    PadLibraryFixture library;
    FakeHid::Device& device = plug_ds4(library.hid, "/dev/hidraw0");
    i32 handle = pad_open(1, 0, 0);
    library.pass();
    ASSERT_TRUE(library.begin(0));
    Bytes moving = ds4_report();
    // 100 counts are 54 degrees per second, about 0.94 radians. The acceleration is stored low
    // byte first: 0x2000 is 8192, or 1 g.
    moving[13] = 100;                     // gyro x
    moving[19] = 0x00, moving[20] = 0x20; // accel x = 8192
    PadState state;
    for (int i = 1; i <= 70; ++i) {
        library.hid.push_report(device, moving);
        ASSERT_TRUE(library.step(0));
        pad_read_state(handle, &state);
        ASSERT_EQ(state.connected, 1);
        // The pad counts as connected from the first report, but for ten reports it shows the
        // resting values, with 1 g along y. The eleventh is the first to show the real motion.
        if (i <= 10) {
            EXPECT_EQ(state.angular_velocity[0], 0.0f) << i;
            EXPECT_EQ(state.acceleration[0], 0.0f) << i;
            EXPECT_EQ(state.acceleration[1], 1.0f) << i;
        } else {
            EXPECT_NEAR(state.angular_velocity[0], 100 * 540 * 0.017453292f / 1000, 1e-5) << i;
            EXPECT_FLOAT_EQ(state.acceleration[0], 1.0f) << i;
        }
    }
    const PadSlot& slot = pad_library().slots[0];
    // After 70 reports the count stays at 64 and the next write goes to 70 - 64 = 6. In a full
    // ring that place also holds the oldest state, and the newest is the one before it, 5.
    EXPECT_EQ(slot.state_count, 64u);
    EXPECT_EQ(slot.next, 70u % 64);
    EXPECT_EQ(slot.oldest, slot.next);
    EXPECT_EQ(slot.newest, &slot.states[5]);
}

TEST(PadOutput, ShortAndLongFormsAreBuiltByteForByte) {
    u8 report[32] = {0x05, 0x02};
    report[6] = 0xFF;
    u8 out[78];
    ASSERT_EQ(pad_build_output_report(report, 32, 32, out), pad_ok);
    Bytes expected(32, 0);
    expected[0] = 0x05, expected[1] = 0x02, expected[6] = 0xFF;
    EXPECT_EQ(Bytes(out, out + 32), expected);

    // The long form moves the contents two bytes back, behind a new report number and 0xC0: byte 1
    // lands in 3 and byte 6 in 8.
    ASSERT_EQ(pad_build_output_report(report, 32, 78, out), pad_ok);
    Bytes long_form(78, 0);
    long_form[0] = 0x11, long_form[1] = 0xC0, long_form[3] = 0x02, long_form[8] = 0xFF;
    // The checksum covers a leading 0xA2, which is not part of the report itself, and then the
    // first 74 bytes. It fills the last four bytes, lowest first.
    Bytes crc_input = {0xA2};
    crc_input.insert(crc_input.end(), long_form.begin(), long_form.begin() + 74);
    uLong crc = crc32(0L, crc_input.data(), uInt(crc_input.size()));
    for (int i = 0; i < 4; ++i)
        long_form[74 + i] = uint8_t(crc >> (8 * i));
    EXPECT_EQ(Bytes(out, out + 78), long_form);

    // The output length has to be exactly 32 or 78 here. One byte off is refused, and so is 20,
    // which is too short for the report but gives the same error.
    EXPECT_EQ(pad_build_output_report(report, 32, 77, out), pad_report_too_long);
    EXPECT_EQ(pad_build_output_report(report, 32, 33, out), pad_report_too_long);
    EXPECT_EQ(pad_build_output_report(report, 32, 20, out), pad_report_too_long);
}

TEST(PadOutput, ChangesWhileAReportIsQueuedMergeIntoOneFollowUp) {
    PadLibraryFixture library;
    FakeHid::Device& device = plug_ds4(library.hid, "/dev/hidraw0");
    i32 handle = pad_open(1, 0, 0);
    library.pass();
    ASSERT_TRUE(library.begin(0));
    // Drops the rumble and colour reports sent by the claim, so that the indices below count only
    // the changes made here.
    device.writes.clear();

    PadVibration first{200, 100}, second{50, 60};
    PadLightBar blue{0, 0, 255};
    // This change is queued at once. The two that follow find it still waiting and are gathered
    // into one report with the flags 0x01 and 0x02 together, 0x03, carrying the newest values. The
    // first field goes to byte 5 and the second to byte 4.
    EXPECT_EQ(pad_set_vibration(handle, &first), pad_ok);
    EXPECT_EQ(pad_set_light_bar(handle, &blue), pad_ok);
    EXPECT_EQ(pad_set_vibration(handle, &second), pad_ok);
    library.serve_output();
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0][1], 0x01);
    EXPECT_EQ(device.writes[0][4], 100);
    EXPECT_EQ(device.writes[0][5], 200);
    EXPECT_EQ(device.writes[1][1], 0x03);
    EXPECT_EQ(device.writes[1][4], 60);
    EXPECT_EQ(device.writes[1][5], 50);
    EXPECT_EQ(device.writes[1][8], 255);
    EXPECT_EQ(pad_library().slots[0].in_flight, nullptr);

    // Closing writes the off report at once, and the pad keeps its slot for the next open.
    device.writes.clear();
    // No output is served between the clear and the check, so the report can only have been
    // written by pad_close() itself. Its flags are 0x03 with all values 0, which stops the rumble
    // and darkens the light bar together.
    EXPECT_EQ(pad_close(handle), pad_ok);
    ASSERT_EQ(device.writes.size(), 1u);
    Bytes off(32, 0);
    off[0] = 0x05, off[1] = 0x03;
    EXPECT_EQ(device.writes[0], off);
    i32 again = pad_open(3, 0, 0);
    EXPECT_EQ(pad_library().slots[0].handle, again);
}

TEST(PadOutput, AFullPoolPutsTheSlotBackToIdle) {
    PadLibraryFixture library;
    FakeHid::Device& device = plug_ds4(library.hid, "/dev/hidraw0");
    i32 handle = pad_open(1, 0, 0);
    library.pass();
    ASSERT_TRUE(library.begin(0));
    // Fill the pool with reports for no device.
    u8 filler[32] = {0x05};
    // Takes every request there is; the number 99 belongs to no pad, so these reports only use up
    // space.
    for (u32 i = 0; i < pad_request_count; ++i)
        ASSERT_EQ(pad_queue_report(99, filler, 32, nullptr), pad_ok);
    PadVibration rumble{255, 255};
    EXPECT_EQ(pad_set_vibration(handle, &rumble), pad_internal_failure);
    // The slot must not go on believing that a report is under way: later changes would then wait
    // to be merged behind one that was never queued.
    EXPECT_EQ(pad_library().slots[0].in_flight, nullptr);
    library.serve_output();
    device.writes.clear();
    PadVibration still{0, 0};
    EXPECT_EQ(pad_set_vibration(handle, &still), pad_ok);
    library.serve_output();
    // Serving has emptied the pool, so the new change goes out at once. A single write with 0
    // shows that the refused rumble of 255 does not follow later.
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0][5], 0);
}

} // namespace
} // namespace korvalin::test
