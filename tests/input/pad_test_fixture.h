// The pad library on the fake HID, with DualShock 4 pads described in a few lines.
#pragma once

#include "input/pad_library_state.h"
#include "tests/support/doubles/fake_hid.h"
#include "tests/support/doubles/fake_input_clock.h"

#include <gtest/gtest.h>

namespace korvalin::test {

// Describes one pad as the fake HID shall show it; a test changes the members that matter to it
// and leaves the rest at values the library accepts.
struct Ds4Description {
    uint16_t version = 0x0100;
    uint16_t input_length = 64;
    uint16_t output_length = 32;
    uint16_t info_count = 48;
    bool handshake = false;
    bool refusing = false;
    uint16_t version_word = 0x3100;
    int16_t calibration[17] = {0,   0,   0,    1000,  -1000, 1000,  -1000, 1000, -1000,
                               540, 540, 8192, -8192, 8192,  -8192, 8192,  -8192};
};

// Each length counts the report ID byte and the field's count does not, so an input_length of 64
// declares 63 bytes. An output_length above 32 also moves the output report from ID 0x05 to 0x11.
inline Bytes ds4_descriptor(const Ds4Description& d) {
    std::vector<HidReportField> fields = {
        {0, 0x01, 0xFF00, 0x20, uint16_t(d.input_length - 1)},
        {1, uint8_t(d.output_length > 32 ? 0x11 : 0x05), 0xFF00, 0x21,
         uint16_t(d.output_length - 1)},
        {2, 0xA3, 0xFF80, 0x43, d.info_count},
        {2, 0x02, 0xFF00, 0x24, 36},
    };
    if (d.handshake)
        fields.push_back({2, 0x13, 0xFF02, 0x22, 22});
    if (d.refusing)
        fields.push_back({2, 0x06, 0xFF04, 0x27, 52});
    return hid_descriptor(fields);
}

inline FakeHid::Device& plug_ds4(FakeHid& hid, const std::string& path,
                                 const Ds4Description& d = {}) {
    FakeHid::Device& device = hid.add(path, 0x054C, 0x05C4, d.version, ds4_descriptor(d));
    // The report ID plus the 48 bytes of the default info_count; the reply keeps this length when
    // a test declares another count.
    Bytes info(49, 0);
    info[0] = 0xA3;
    // Low byte first: 0x3100 puts 0x00 in byte 35 and 0x31 in byte 36.
    info[35] = uint8_t(d.version_word);
    info[36] = uint8_t(d.version_word >> 8);
    Bytes calibration(37, 0);
    calibration[0] = 0x02;
    // Word i fills bytes 1 + 2i and 2 + 2i, low byte first, so the 17 words end at byte 34. -1000
    // is 0xFC18 and goes in as 0x18, 0xFC.
    for (int i = 0; i < 17; ++i) {
        calibration[1 + 2 * i] = uint8_t(d.calibration[i]);
        calibration[2 + 2 * i] = uint8_t(uint16_t(d.calibration[i]) >> 8);
    }
    // The device is on the fake HID as soon as add returns, so its replies are filled in under the
    // HID's lock.
    std::lock_guard hold(hid.lock);
    device.feature_replies[0xA3] = info;
    device.feature_replies[0x02] = calibration;
    return device;
}

// An input report 0x01 at rest: sticks centred, hat released, no finger.
inline Bytes ds4_report() {
    Bytes r(64, 0);
    r[0] = 0x01;
    r[1] = r[2] = r[3] = r[4] = 0x80;
    // The low four bits are the hat, where 8 means released; face buttons sit in the high four.
    r[5] = 0x08;
    // A set top bit in a finger's first byte means that the finger is not touching.
    r[35] = r[39] = 0x80;
    return r;
}

// The library with its threads off: the test runs each loop body itself.
struct PadLibraryFixture {
    PadLibraryFixture() { EXPECT_EQ(pad_init_with(false), pad_ok); }
    // Readers end before the library does. The fakes are members, so they outlive this body and
    // still answer during the shutdown.
    ~PadLibraryFixture() {
        for (PadReader& reader : readers)
            pad_reader_end(reader);
        pad_terminate();
        pad_free_rejected(rejected);
    }

    void pass() { pad_discovery_pass(rejected); }
    PadDevice* device(int index) { return &pad_library().devices[index]; }
    // Runs the reader of device record index up to its claim.
    bool begin(int index) { return pad_reader_begin(readers[index], *device(index)); }
    void end(int index) { pad_reader_end(readers[index]); }
    bool step(int index) { return pad_reader_step(readers[index]); }
    // Steps the output loop until a step reports false or no request is pending, so a test can
    // then look at the device's writes.
    void serve_output() {
        while (pad_output_step(0) && pad_library().pending_head) {
        }
    }

    FakeInputClock clock;
    FakeHid hid;
    PadRejectedSet rejected{};
    PadReader readers[pad_count] = {};
};

} // namespace korvalin::test
