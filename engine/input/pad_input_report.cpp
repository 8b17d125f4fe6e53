/*
 * Converts raw DualShock 4 data into values the library can use, keeping state only in the
 * caller's structures. Decoding yields buttons, sticks, fingers and uncalibrated motion counts.
 * The seventeen calibration words give fixed biases and scales, and also set up the tracker, which
 * pad_track_bias then feeds with one gyroscope sample at a time to correct the bias after each
 * still window.
 */
#include "input/pad_input_report.h"

#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

// Hat value to direction bits: north, then clockwise; 8 and above none.
constexpr u32 hat_bits[8] = {pad_up,   pad_up | pad_right,  pad_right, pad_right | pad_down,
                             pad_down, pad_down | pad_left, pad_left,  pad_left | pad_up};

i16 read_i16(const u8* bytes) {
    // Low byte first; the step through u16 restores the sign, so FF FF reads as -1.
    return i16(u16(bytes[0] | bytes[1] << 8));
}

// A finger: bit 7 of the first byte set when lifted; x 12 bits from bit 0 of the next byte, y 12
// bits from its bit 12.
void read_finger(const u8* bytes, PadStateEntry& entry) {
    if (bytes[0] & 0x80)
        return;
    // The count doubles as the next index, so it must start at 0. Bytes 34 12 05 after the id give
    // x = 0x234 (564) and y = 0x51 (81).
    PadTouch& touch = entry.touches[entry.touch_count++];
    touch.id = bytes[0] & 0x7F;
    touch.x = u16(bytes[1] | (bytes[2] & 0x0F) << 8);
    touch.y = u16(bytes[2] >> 4 | bytes[3] << 4);
}

} // namespace

bool pad_decode_input_report(const u8* report, u32 length, PadStateEntry& entry,
                             PadMotionSample& sample) {
    entry = {};
    sample = {};
    if (!report || length < pad_input_report_min_length)
        return false;
    entry.lx = report[1];
    entry.ly = report[2];
    entry.rx = report[3];
    entry.ry = report[4];
    entry.l2 = report[8];
    entry.r2 = report[9];
    u8 face = report[5];
    u8 shoulders = report[6];
    u8 system = report[7];
    // The low four bits hold the hat; the test keeps 8 to 15 from indexing past the table.
    u32 buttons = (face & 0x0F) < 8 ? hat_bits[face & 0x0F] : 0;
    if (face & 0x10)
        buttons |= pad_square;
    if (face & 0x20)
        buttons |= pad_cross;
    if (face & 0x40)
        buttons |= pad_circle;
    if (face & 0x80)
        buttons |= pad_triangle;
    constexpr u32 shoulder_bits[8] = {pad_l1,    pad_r1,      pad_l2, pad_r2,
                                      pad_share, pad_options, pad_l3, pad_r3};
    for (u32 bit = 0; bit < 8; ++bit)
        if (shoulders & (1u << bit))
            buttons |= shoulder_bits[bit];
    if (system & 0x01)
        buttons |= pad_ps;
    if (system & 0x02)
        buttons |= pad_touch_click;
    entry.buttons = buttons;
    for (u32 axis = 0; axis < 3; ++axis) {
        sample.gyro[axis] = read_i16(report + 13 + 2 * axis);
        sample.accel[axis] = read_i16(report + 19 + 2 * axis);
    }
    read_finger(report + 35, entry);
    // The second finger ends at byte 42, hence the minimum length of 43.
    read_finger(report + 39, entry);
    return true;
}

bool pad_compute_calibration(const i16 (&c)[17], PadCalibration& calibration) {
    i32 range[3];
    // Each range adds the distances of both extremes from the rest value: rest 10 with 8010 and
    // -7990 gives 16000.
    for (u32 axis = 0; axis < 3; ++axis)
        range[axis] = std::abs(c[3 + 2 * axis] - c[axis]) + std::abs(c[4 + 2 * axis] - c[axis]);
    i32 span[3];
    for (u32 axis = 0; axis < 3; ++axis)
        span[axis] = std::abs(i32(c[11 + 2 * axis])) + std::abs(i32(c[12 + 2 * axis]));
    // All axes are tested before the first write, which keeps calibration untouched on failure and
    // the divisions below free of zero.
    for (u32 axis = 0; axis < 3; ++axis)
        if (range[axis] == 0 || span[axis] == 0)
            return false;
    // The mean of the two reference speeds, from degrees to radians. With both at 540 it is about
    // 9.42, and a range of 16000 then gives a scale of about 0.00118 per count.
    f32 speed = f32(c[9] + c[10]) * 0.5f * 0.017453292f;
    for (u32 axis = 0; axis < 3; ++axis) {
        calibration.gyro_bias[axis] = f32(c[axis]);
        calibration.gyro_scale[axis] = speed / (f32(range[axis]) * 0.5f);
        // With extremes 8200 and -8000 the span is 16200 and the offset 100; less the offset and
        // times the scale, they become 1 and -1.
        calibration.accel_offset[axis] = f32(c[11 + 2 * axis]) - f32(span[axis]) * 0.5f;
        calibration.accel_scale[axis] = 2.0f / f32(span[axis]);
    }
    return true;
}

void pad_setup_bias_tracker(const i16 (&c)[17], GyroBiasTracker& tracker) {
    tracker = {};
    if (c[9] == 0 || c[10] == 0)
        return;
    tracker.enabled = 1;
    for (u32 axis = 0; axis < 3; ++axis) {
        tracker.bias[axis] = f32(c[axis]);
        // With rest 10, an extreme of 8010 and c9 of 540 this is about 14.8 counts per degree per
        // second, so the largest correction is about 89 counts.
        f32 counts = f32(std::abs(c[3 + 2 * axis] - c[axis])) / f32(c[9]);
        tracker.counts_per_dps[axis] = counts;
        // A bias moves by at most 6 degrees per second per window.
        tracker.max_correction[axis] = 6.0f * counts;
        tracker.spread_limit[axis] = 2.0f * counts * counts;
    }
    tracker.window = 250;
}

bool pad_track_bias(GyroBiasTracker& tracker, const i16 (&gyro)[3]) {
    bool first = tracker.count == 0;
    ++tracker.count;
    for (u32 axis = 0; axis < 3; ++axis) {
        i32 g = gyro[axis];
        tracker.sum[axis] += g;
        // The first sample seeds both extremes; otherwise the zeros left by the reset would count
        // as readings.
        if (first || g > tracker.max[axis])
            tracker.max[axis] = g;
        if (first || g < tracker.min[axis])
            tracker.min[axis] = g;
    }
    if (tracker.count < tracker.window)
        return false;
    f32 mean[3];
    bool still = true;
    for (u32 axis = 0; axis < 3; ++axis) {
        mean[axis] = f32(tracker.sum[axis]) / f32(tracker.window);
        f32 above = f32(tracker.max[axis]) - mean[axis];
        f32 below = mean[axis] - f32(tracker.min[axis]);
        // The spread limit is twice the squared counts per degree, so a swing of one degree per
        // second to both sides of the mean just fails.
        still = still && above * above + below * below < tracker.spread_limit[axis];
    }
    if (still) {
        for (u32 axis = 0; axis < 3; ++axis) {
            f32 limit = tracker.max_correction[axis];
            f32 d = tracker.bias[axis] - mean[axis];
            // With bias 10, mean 200 and limit 89, the difference of -190 is cut to -89 and the
            // bias becomes 99.
            d = d < -limit ? -limit : d > limit ? limit : d;
            tracker.bias[axis] -= d;
        }
    }
    // A new window starts whether or not this one was still.
    tracker.count = 0;
    std::memset(tracker.sum, 0, sizeof tracker.sum);
    std::memset(tracker.max, 0, sizeof tracker.max);
    std::memset(tracker.min, 0, sizeof tracker.min);
    return still;
}

} // namespace korvalin
