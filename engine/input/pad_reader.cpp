/*
 * Takes one pad from an opened HID file to a stream of calibrated states in a slot's ring.
 * pad_reader_begin checks the pad's capabilities and firmware, reads its calibration and claims a
 * slot; pad_reader_step then runs repeatedly, each call reading at most one report, until it
 * returns false. pad_reader_end must follow in either case, since a failed begin leaves its
 * buffers and the device record to be released. Slots and device records are changed under the
 * state lock, while reads from the pad happen outside it.
 */
#include "input/input_clock.h"
#include "input/pad_library_state.h"

#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

// Lengths include the report id in byte 0: 1 + 48 = 49.
constexpr u32 feature_info_length = 49;        // report 0xA3
constexpr u32 feature_calibration_length = 37; // report 0x02
constexpr u32 feature_0x13_length = 23;
constexpr u32 feature_0x14_length = 17;
constexpr u16 minimum_version_word = 0x3100;
constexpr u32 read_timeout_ms = 100;
constexpr u32 report_pause_ms = 2;
constexpr u32 rest_samples = 10;

struct FeatureCaps {
    bool info = false;      // 0xFF80 / 0x43, 48 fields in report 0xA3: needed
    bool refusing = false;  // 0xFF04 / 0x27, 52 fields in report 0x06: refused
    bool handshake = false; // 0xFF02 / 0x22, 22 fields: takes reports 0x13 and 0x14
};

FeatureCaps read_feature_caps(const input::HidCaps& caps) {
    FeatureCaps found;
    for (u32 i = 0; i < caps.feature_value_count; ++i) {
        const input::HidValueCaps& v = caps.feature_values[i];
        found.info = found.info || (v.usage_page == 0xFF80 && v.usage == 0x43 &&
                                    v.report_count == 48 && v.report_id == 0xA3);
        found.refusing = found.refusing || (v.usage_page == 0xFF04 && v.usage == 0x27 &&
                                            v.report_count == 52 && v.report_id == 0x06);
        found.handshake =
            found.handshake || (v.usage_page == 0xFF02 && v.usage == 0x22 && v.report_count == 22);
    }
    return found;
}

u64 timestamp_microseconds() {
    return input_clock().now_milliseconds() * 1000u;
}

// Under the state lock: the first slot without a pad, cleared but for what belongs to its port.
bool claim_slot(PadDevice& device, const i16 (&c)[17]) {
    for (PadSlot& slot : pad_library().slots) {
        if (slot.active)
            continue;
        // These outlive the pad, so a handle opened on the port still matches after another pad
        // takes the slot.
        i32 handle = slot.handle, port = slot.port;
        u32 flags = slot.flags;
        u8 count = slot.connection_count;
        u8 colour[3];
        std::memcpy(colour, slot.light_bar, 3);
        // This also clears in_flight and pending. completed() looks only at active slots, so a
        // report in flight when the last pad left could keep the slot busy for good.
        slot = {};
        slot.handle = handle;
        slot.port = port;
        slot.flags = flags;
        slot.connection_count = count;
        std::memcpy(slot.light_bar, colour, 3);

        slot.device_key = device.device_key;
        slot.firmware = device.firmware;
        std::memcpy(slot.firmware_info, device.firmware_info, pad_firmware_info_size);
        slot.orientation[3] = 1.0f;
        slot.calibration_valid = pad_compute_calibration(c, slot.calibration);
        pad_setup_bias_tracker(c, slot.bias_tracker);
        slot.touch_pad_width = 1920;
        slot.touch_pad_height = 942;
        slot.touch_pad_density_x100 = 4486;
        slot.left_dead_zone = 13;
        slot.right_dead_zone = 13;
        // Counts the claims of this slot; being a u8, it wraps from 255 to 0.
        ++slot.connection_count;
        slot.active = 1;
        // Written directly while the state lock is held; a failed write does not undo the claim.
        pad_send_initial_reports(slot);
        return true;
    }
    return false;
}

PadSlot* slot_with_device(i32 device_key) {
    for (PadSlot& slot : pad_library().slots)
        if (slot.active && slot.device_key == device_key)
            return &slot;
    return nullptr;
}

// Under the state lock: the motion of the entry, then the entry into the slot's ring.
void store(PadSlot& slot, const PadStateEntry& decoded, const PadMotionSample& sample) {
    PadStateEntry& entry = slot.states[slot.next];
    entry = decoded;
    // The first ten samples skip the calibrated motion: axis 1 reads 1 g and the orientation is
    // held at 0, 0, 0, 1.
    if (slot.sample_count < rest_samples) {
        entry.acceleration[1] = 1.0f;
        std::memset(slot.orientation, 0, sizeof slot.orientation);
        slot.orientation[3] = 1.0f;
        ++slot.sample_count;
    } else {
        // A new bias goes into the calibration before it is applied, so it already counts for this
        // sample.
        if ((slot.flags & pad_flag_bias_tracking) && slot.bias_tracker.enabled &&
            pad_track_bias(slot.bias_tracker, sample.gyro))
            std::memcpy(slot.calibration.gyro_bias, slot.bias_tracker.bias,
                        sizeof slot.calibration.gyro_bias);
        const PadCalibration& c = slot.calibration;
        for (u32 axis = 0; axis < 3; ++axis) {
            entry.angular_velocity[axis] =
                (f32(sample.gyro[axis]) - c.gyro_bias[axis]) * c.gyro_scale[axis];
            entry.acceleration[axis] =
                (f32(sample.accel[axis]) - c.accel_offset[axis]) * c.accel_scale[axis];
        }
    }
    // Once 64 states are stored, each new one overwrites the oldest. The 64th store moves next
    // from 63 to 0; the 65th fills entry 0 and moves both next and oldest to 1.
    slot.next = (slot.next + 1) % pad_state_ring;
    if (slot.state_count == pad_state_ring)
        slot.oldest = slot.next;
    else
        ++slot.state_count;
    // Points into this slot's own ring, so a copied PadSlot would still point at the original.
    slot.newest = &entry;
}

} // namespace

bool pad_reader_begin(PadReader& reader, PadDevice& device) {
    reader = {};
    reader.device = &device;
    input::HidDevice* file = device.file;
    if (!file || !file->get_caps(reader.caps))
        return false;
    // Every report read below must fit, or the pad is not one this library knows.
    if (reader.caps.input_report_length < pad_input_report_min_length ||
        reader.caps.feature_report_length < feature_info_length)
        return false;
    reader.input = static_cast<u8*>(std::calloc(reader.caps.input_report_length, 1));
    reader.feature = static_cast<u8*>(std::calloc(reader.caps.feature_report_length, 1));
    if (!reader.input || !reader.feature)
        return false;

    FeatureCaps features = read_feature_caps(reader.caps);
    if (!features.info || features.refusing)
        return false;

    u8* feature = reader.feature;
    std::memset(feature, 0, feature_info_length);
    feature[0] = 0xA3;
    if (!file->get_feature(feature, feature_info_length))
        return false;
    // Held locally because the feature buffer is reused below; the device record is filled later,
    // under the state lock.
    u8 info[pad_firmware_info_size];
    std::memcpy(info, feature + 1, pad_firmware_info_size);
    // Low byte first: 0x00, 0x31 gives 0x3100 and passes, while 0xFF, 0x30 gives 0x30FF and is
    // refused.
    u16 version_word = u16(feature[35] | feature[36] << 8);
    if (version_word < minimum_version_word)
        return false;

    if (features.handshake) {
        std::memset(feature, 0, feature_0x13_length);
        feature[0] = 0x13;
        if (!file->set_feature(feature, feature_0x13_length))
            return false;
        std::memset(feature, 0, feature_0x14_length);
        feature[0] = 0x14;
        feature[1] = 0x02;
        if (!file->set_feature(feature, feature_0x14_length))
            return false;
    }

    std::memset(feature, 0, feature_calibration_length);
    feature[0] = 0x02;
    if (!file->get_feature(feature, feature_calibration_length))
        return false;
    // Seventeen signed values, low byte first, from bytes 1 to 34: 0xFE, 0xFF gives -2. The last
    // two bytes of the report are not used.
    i16 c[17];
    for (u32 i = 0; i < 17; ++i)
        c[i] = i16(u16(feature[1 + 2 * i] | feature[2 + 2 * i] << 8));

    if (!pad_lock_state())
        return false;
    std::memcpy(device.firmware_info, info, pad_firmware_info_size);
    reader.claimed = claim_slot(device, c);
    pad_unlock_state();
    return reader.claimed;
}

bool pad_reader_step(PadReader& reader) {
    // Read without the state lock, as waiting up to 100 ms with it would stall output and the
    // other readers.
    i32 got =
        reader.device->file->read(reader.input, reader.caps.input_report_length, read_timeout_ms);
    if (got < 0)
        return false;
    PadStateEntry entry;
    PadMotionSample sample;
    // Only report 0x01 carries this layout; anything else, or a time-out, is passed over.
    if (got == 0 || reader.input[0] != 0x01 ||
        !pad_decode_input_report(reader.input, u32(got), entry, sample))
        return true;
    entry.timestamp = timestamp_microseconds();
    if (pad_lock_state()) {
        if (PadSlot* slot = slot_with_device(reader.device->device_key))
            store(*slot, entry, sample);
        pad_unlock_state();
    }
    // Sleeps after the lock is released; skipped reports and time-outs return without this pause.
    input_clock().sleep_milliseconds(report_pause_ms);
    return true;
}

// Also works after a begin that failed early, as null buffers may be freed, and a second call
// finds nothing left to do.
void pad_reader_end(PadReader& reader) {
    if (PadDevice* device = reader.device) {
        if (pad_lock_state()) {
            if (PadSlot* slot = slot_with_device(device->device_key)) {
                slot->active = 0;
                slot->device_key = 0;
            }
            // Closed under the state lock, so pad_write_report finds either an open file or no
            // record with this key.
            if (device->file)
                device->file->close();
            std::free(device->path);
            *device = {};
            pad_unlock_state();
        }
    }
    std::free(reader.input);
    std::free(reader.feature);
    reader = {};
}

} // namespace korvalin
