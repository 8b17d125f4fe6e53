// Stands in for the HID class services and SetupAPI's device-interface list: the present HID
// interfaces by device path, and on an open device its attributes, its product string, its
// capabilities (report lengths and feature value capabilities, read from the report descriptor
// as the system's preparsed data gives them), feature reports, input reports and output reports.
//
// The default backend stands on Linux hidraw. Interfaces are the kernel's hidraw nodes as sysfs
// lists them (/dev/hidrawN), opened read-write: a real pad needs read and write access to its
// node (a udev rule), and without it the open fails. Vendor and product come from the raw info;
// the version number and the product string from the USB device's bcdDevice and product in
// sysfs; on other buses the version is 0 and the product string is the kernel's name for the
// device. Report lengths are counted as Windows counts them: the longest report of the kind plus
// its report-id byte. A read waits for one input report up to its time-out and returns early
// when cancel_read is called from another thread; a write sends the whole report.
//
// A test installs a backend of its own (tests/support/doubles/) before the pad library starts.
// Threads: list and open from any thread; a device's calls from one thread at a time, except
// cancel_read, which any thread may call while another reads. Failure: false, null or -1; nothing
// is logged.
#pragma once

#include <cstdint>

namespace korvalin::input {

struct HidAttributes {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t version_number;
};

// One feature value capability: a run of report fields of one usage.
struct HidValueCaps {
    uint16_t usage_page;
    uint16_t usage;
    uint16_t report_count;
    uint8_t report_id;
};

constexpr uint32_t hid_max_value_caps = 64;

struct HidCaps {
    uint16_t input_report_length;
    uint16_t output_report_length;
    uint16_t feature_report_length;
    uint16_t feature_value_count;
    HidValueCaps feature_values[hid_max_value_caps];
};

// Reads a report descriptor; false (caps zeroed) when it cannot be read to its end: a cut item,
// a push or pop beyond the stack, an unbalanced collection or a report too long to count.
bool hid_parse_descriptor(const uint8_t* descriptor, uint32_t length, HidCaps& caps);

class HidDevice {
public:
    virtual bool get_attributes(HidAttributes& attributes) = 0;
    // The product's name as the device states it, cut to size bytes with its NUL.
    virtual bool get_product_string(char* text, uint32_t size) = 0;
    virtual bool get_caps(HidCaps& caps) = 0;
    // report[0] is the report id; length counts it.
    virtual bool get_feature(uint8_t* report, uint32_t length) = 0;
    virtual bool set_feature(const uint8_t* report, uint32_t length) = 0;
    // Bytes of one input report (report id first), 0 on time-out or cancel, -1 when the device
    // failed (it was unplugged).
    virtual int32_t read(uint8_t* report, uint32_t length, uint32_t timeout_ms) = 0;
    virtual void cancel_read() = 0;
    virtual bool write(const uint8_t* report, uint32_t length) = 0;
    // Closes the device; it must not be used after.
    virtual void close() = 0;

protected:
    ~HidDevice() = default;
};

using HidPathCallback = void (*)(const char* path, void* context);

class HidBackend {
public:
    // Calls back with the path of every present HID interface; false when the list cannot be
    // read.
    virtual bool list_interfaces(HidPathCallback callback, void* context) = 0;
    // Opens for reading and writing; null when the device cannot be opened.
    virtual HidDevice* open(const char* path) = 0;

protected:
    ~HidBackend() = default;
};

HidBackend& hid_backend();
// Installs backend (null puts hidraw back) and returns the one installed before.
HidBackend* set_hid_backend(HidBackend* backend);

} // namespace korvalin::input
