// The pad library's inside: its device table, slots, output queue and locks, the internal result
// codes, and each thread's loop body as a function of its own, so that tests can run one
// discovery pass, one reader step or one output step on their own thread with the threads off.
//
// One PadLibrary for the process (pad_library()). The state lock guards the slots and the device
// table; the queue lock only the request lists. Lock order: state, then queue. The run flags and
// `initialised` are read by the library's threads without a lock.
#pragma once

#include "input/pad_input_report.h"
#include "platform/input/hid.h"
#include "platform/os/critical_section.h"
#include "platform/os/semaphore.h"
#include "platform/os/thread.h"

#include <atomic>

namespace korvalin {

// Between the library's parts, and handed to output completions.
enum PadInternalResult : i32 {
    pad_port_assigned = i32(0x80010001u),
    pad_invalid_value = i32(0x80010002u),
    pad_out_of_memory = i32(0x80010004u),
    pad_report_too_long = i32(0x80010028u),
    pad_write_failed = i32(0x8001002Bu),
    pad_no_such_device = i32(0x8001002Du),
};

constexpr u32 pad_count = 4;
constexpr u32 pad_state_ring = 64;
constexpr u32 pad_request_count = 32;
constexpr u32 pad_report_size = 32;
constexpr u32 pad_firmware_info_size = 48;
// Slot flags: gyroscope bias tracking, and motion output.
constexpr u32 pad_flag_bias_tracking = 0x1;
constexpr u32 pad_flag_motion = 0x8;

struct PadDevice {
    char* path; // null: the record is free
    i32 device_key;
    input::HidDevice* file;
    os::ThreadHandle reader_thread;
    u16 vendor_id;
    u16 product_id;
    i32 firmware;
    u8 firmware_info[pad_firmware_info_size];
};

struct PadSlot {
    u8 active;
    u8 connection_count;
    i32 handle;
    i32 device_key;
    i32 port;
    i32 firmware;
    u8 firmware_info[pad_firmware_info_size];
    u32 flags;
    u8 calibration_valid;
    PadCalibration calibration;
    GyroBiasTracker bias_tracker;
    f32 orientation[4];
    u32 sample_count;
    u32 touch_pad_density_x100;
    u16 touch_pad_width;
    u16 touch_pad_height;
    u8 left_dead_zone;
    u8 right_dead_zone;
    u32 state_count;
    u32 oldest;
    u32 next;
    PadStateEntry* newest;
    PadStateEntry states[pad_state_ring];
    u8 report_a[pad_report_size];
    u8 report_b[pad_report_size];
    u8* in_flight;
    u8* pending;
    u8 light_bar[3];
};

using PadOutputDone = void (*)(i32 result, u32 length, i32 device_key);

struct PadOutputRequest {
    i32 device_key; // -1 when free
    u8* data;
    u16 length;
    PadOutputDone on_done;
    PadOutputRequest* next;
};

struct PadLibrary {
    std::atomic<u8> initialised{0};
    u8 started = 0;
    bool threads = true; // false: tests run the loop bodies themselves
    std::atomic<u8> enumerating{0};
    std::atomic<u8> reading{0};
    std::atomic<u8> writing{0};
    os::ThreadHandle enumeration_thread = os::null_thread_handle;
    os::ThreadHandle output_thread = os::null_thread_handle;
    os::ThreadHandle readers[pad_count] = {};
    PadDevice devices[pad_count] = {};
    PadSlot slots[pad_count] = {};
    os::CriticalSection state_lock;
    bool state_lock_exists = false;
    u8 generation = 0;
    PadOutputRequest requests[pad_count * 8] = {};
    PadOutputRequest* free_requests = nullptr;
    PadOutputRequest* pending_head = nullptr;
    PadOutputRequest* pending_tail = nullptr;
    os::CriticalSection queue_lock;
    os::SemaphoreObject* semaphore = nullptr; // "PadOutput"; null when it could not be made
};
static_assert(pad_count * 8 == pad_request_count);

PadLibrary& pad_library();

// Starts the library like pad_init, with or without its threads.
i32 pad_init_with(bool threads);

// The state lock: false (pad_invalid_value) when it does not exist.
bool pad_lock_state();
void pad_unlock_state();

// Discovery: the paths opened and turned away, owned by the discovery thread.
struct PadRejectedSet {
    char** paths;
    u32 count;
    u32 capacity;
};
void pad_free_rejected(PadRejectedSet& rejected);
bool pad_is_supported(u16 vendor, u16 product, i32 firmware);
// The version number read as four decimal digits, each above 9 counted as 9.
i32 pad_firmware_number(u16 version);
// One pass over the HID interfaces. With the threads off, accepted devices get no reader: the
// test runs it.
void pad_discovery_pass(PadRejectedSet& rejected);

// A reader's buffers and progress.
struct PadReader {
    PadDevice* device;
    input::HidCaps caps;
    u8* input;
    u8* feature;
    bool claimed;
};
// Checks, calibrates and claims a slot (steps 1 to 6). False: the reader must end.
bool pad_reader_begin(PadReader& reader, PadDevice& device);
// Reads one report and stores it. False when the read failed (the pad is gone).
bool pad_reader_step(PadReader& reader);
// Releases the slot, closes the file and frees the record and buffers.
void pad_reader_end(PadReader& reader);

// Output: the report as written, in the short or long form for an output report of length L.
// pad_report_too_long when the report cannot be sent in L bytes.
i32 pad_build_output_report(const u8* report, u32 length, u32 output_length, u8* out);
// Writes a report to the device with that key, directly.
i32 pad_write_report(i32 device_key, const u8* report, u32 length);
i32 pad_queue_report(i32 device_key, const u8* report, u32 length, PadOutputDone on_done);
// Under the state lock, for a slot.
i32 pad_slot_set_vibration(PadSlot& slot, u8 large, u8 small);
i32 pad_slot_set_light_bar(PadSlot& slot, u8 red, u8 green, u8 blue);
void pad_send_initial_reports(PadSlot& slot);
void pad_send_off_report(PadSlot& slot);
// Takes one pending request (waiting up to wait_ms for one), writes it and completes it. False
// when writing has stopped.
bool pad_output_step(u32 wait_ms);
bool pad_output_start();
void pad_output_stop();

} // namespace korvalin
