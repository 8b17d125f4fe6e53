// Feeds arbitrary bytes to what reads a pad's own data: the HID report descriptor parser, and the
// DualShock 4 input report decoder. A descriptor that reads must give lengths the report-length
// fields can hold and no more value capabilities than the table has; a decoded report at most two
// touches with 12-bit coordinates.
#include "input/pad_input_report.h"
#include "platform/input/hid.h"

#include <cstdlib>

using namespace korvalin;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input::HidCaps caps;
    if (input::hid_parse_descriptor(data, uint32_t(size), caps))
        check(caps.feature_value_count <= input::hid_max_value_caps);
    else
        check(caps.input_report_length == 0 && caps.feature_value_count == 0);

    PadStateEntry entry;
    PadMotionSample sample;
    if (pad_decode_input_report(data, uint32_t(size), entry, sample)) {
        check(entry.touch_count <= 2);
        for (u32 t = 0; t < entry.touch_count; ++t)
            check(entry.touches[t].x < 4096 && entry.touches[t].y < 4096 &&
                  entry.touches[t].id < 128);
    } else {
        check(size < pad_input_report_min_length);
    }
    return 0;
}
