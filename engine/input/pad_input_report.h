// The DualShock 4's input report and motion calibration as plain functions: decoding report
// 0x01 into a state entry, computing the calibration from feature report 0x02, and the gyroscope
// bias tracker that follows the bias while the pad lies still. Pure: no state of the library, no
// thread; device data is outside input, so every function checks the lengths it is given.
#pragma once

#include "input/pad_library.h"

namespace korvalin {

// The shortest input report that holds every field read (through the second finger).
constexpr u32 pad_input_report_min_length = 43;

struct PadStateEntry {
    u64 timestamp;
    u32 buttons;
    u8 lx, ly, rx, ry, l2, r2;
    u8 touch_count;
    PadTouch touches[2]; // packed: a second finger alone is touch 0
    f32 angular_velocity[3];
    f32 acceleration[3];
};

// Raw motion values of one report.
struct PadMotionSample {
    i16 gyro[3];
    i16 accel[3];
};

// Fills entry (zeroed first) and sample from a report of at least pad_input_report_min_length
// bytes; false, leaving both zeroed, for a shorter one.
bool pad_decode_input_report(const u8* report, u32 length, PadStateEntry& entry,
                             PadMotionSample& sample);

struct PadCalibration {
    f32 gyro_bias[3];
    f32 gyro_scale[3];
    f32 accel_offset[3];
    f32 accel_scale[3];
};

struct GyroBiasTracker {
    i32 enabled;
    f32 counts_per_dps[3];
    f32 bias[3];
    f32 max_correction[3];
    f32 spread_limit[3];
    i32 max[3];
    i32 min[3];
    i32 sum[3];
    u16 window;
    u16 count;
};

// c0..c16 of feature report 0x02. False, with calibration untouched, when a gyroscope range or
// an accelerometer span is 0.
bool pad_compute_calibration(const i16 (&c)[17], PadCalibration& calibration);
// Cleared, then enabled unless c9 or c10 is 0.
void pad_setup_bias_tracker(const i16 (&c)[17], GyroBiasTracker& tracker);
// One sample; true when a window closed still and the bias moved (tracker.bias holds it).
bool pad_track_bias(GyroBiasTracker& tracker, const i16 (&gyro)[3]);

} // namespace korvalin
