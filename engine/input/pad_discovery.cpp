/*
 * Finds readable pads among the HID interfaces and gives each one a device record and a reader
 * thread. A pass runs consider on each listed path: recorded and rejected paths are skipped,
 * others are opened and tested, and a supported pad is recorded under the state lock before its
 * reader starts. The reader then steps until a library flag clears or a step fails.
 * pad_list_readable applies the same test but only reports product names and takes no record.
 */
#include "input/pad_library_state.h"

#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

struct Pass {
    PadRejectedSet* rejected;
};

bool is_rejected(const PadRejectedSet& rejected, const char* path) {
    for (u32 i = 0; i < rejected.count; ++i)
        if (std::strcmp(rejected.paths[i], path) == 0)
            return true;
    return false;
}

void reject(PadRejectedSet& rejected, const char* path) {
    // Capacity goes 0, 8, 16, 32. A failed realloc leaves the old array valid, so the set stays
    // usable.
    if (rejected.count == rejected.capacity) {
        u32 capacity = rejected.capacity ? rejected.capacity * 2 : 8;
        auto* grown = static_cast<char**>(std::realloc(rejected.paths, capacity * sizeof(char*)));
        if (!grown)
            return; // tried again on the next pass
        rejected.paths = grown;
        rejected.capacity = capacity;
    }
    // The set owns its copies until pad_free_rejected. If the copy fails the count stays, and the
    // path is simply tested again.
    if (char* copy = strdup(path))
        rejected.paths[rejected.count++] = copy;
}

bool is_recorded(const char* path) {
    for (const PadDevice& device : pad_library().devices)
        if (device.path && std::strcmp(device.path, path) == 0)
            return true;
    return false;
}

// The first free record, taken for path; null when all four are taken.
PadDevice* take_record(const char* path) {
    PadDevice* devices = pad_library().devices;
    for (u32 i = 0; i < pad_count; ++i) {
        if (devices[i].path)
            continue;
        // Copied before the record is touched, so a failed copy leaves it free. A set path is what
        // marks a record as taken, and the keys run from 1 for the first record.
        char* copy = strdup(path);
        if (!copy)
            return nullptr;
        devices[i] = {};
        devices[i].path = copy;
        devices[i].device_key = i32(i) + 1;
        return &devices[i];
    }
    return nullptr;
}

u32 reader_thread(void* data) {
    PadReader reader{};
    if (pad_reader_begin(reader, *static_cast<PadDevice*>(data))) {
        // The flags are tested before each step, so a stop takes effect once the step under way
        // returns; pad_reader_end runs even when the begin failed.
        while (pad_library().initialised.load() && pad_library().reading.load() &&
               pad_reader_step(reader)) {
        }
    }
    pad_reader_end(reader);
    return 0;
}

bool start_reader(PadDevice& device) {
    PadLibrary& library = pad_library();
    if (!library.threads)
        return true;
    // Readers leave their entries to be reaped here or by the stop, which waits for every one.
    os::ThreadHandle* entry = nullptr;
    // A wait of 0 ms only asks whether a reader has ended, which makes its entry free again. The
    // test of entry keeps the first match and stops further waits.
    for (os::ThreadHandle& reader : library.readers)
        if (!entry && (reader == os::null_thread_handle || os::wait_for_thread(reader, 0)))
            entry = &reader;
    if (!entry)
        return false;
    u32 id = 0;
    // Created suspended, so that the priority and the record's thread handle are set before the
    // reader runs.
    os::ThreadHandle handle = os::create_thread_suspended(reader_thread, &device, &id);
    if (handle == os::null_thread_handle)
        return false;
    os::set_thread_priority(handle, os::thread_priority_time_critical);
    device.reader_thread = handle;
    *entry = handle;
    os::resume_thread(handle);
    return true;
}

// Whether the open interface is a pad the library reads, by its attributes and the firmware
// number they give.
bool readable_pad(input::HidDevice& file, input::HidAttributes& attributes, i32& firmware) {
    bool read = file.get_attributes(attributes);
    firmware = read ? pad_firmware_number(attributes.version_number) : 0;
    return read && pad_is_supported(attributes.vendor_id, attributes.product_id, firmware);
}

struct Listing {
    void (*add)(const char* product_name, void* context);
    void* context;
};

void list_if_readable(const char* path, void* data) {
    const Listing& listing = *static_cast<const Listing*>(data);
    input::HidDevice* file = input::hid_backend().open(path);
    if (!file)
        return;
    input::HidAttributes attributes{};
    i32 firmware = 0;
    if (readable_pad(*file, attributes, firmware)) {
        char name[128];
        // The name lies in this call's buffer, so add has to copy it to keep it.
        listing.add(file->get_product_string(name, sizeof name) ? name : "DualShock 4",
                    listing.context);
    }
    file->close();
}

void consider(const char* path, void* data) {
    PadRejectedSet& rejected = *static_cast<Pass*>(data)->rejected;
    PadLibrary& library = pad_library();
    // Tested for each path, so a stop cuts a pass short.
    if (!library.enumerating.load())
        return;
    {
        // The lock covers only the search of the records and is given back before the device is
        // opened, so opening does not hold up other users of the state.
        if (!pad_lock_state())
            return;
        bool recorded = is_recorded(path);
        pad_unlock_state();
        if (recorded || is_rejected(rejected, path))
            return;
    }
    input::HidDevice* file = input::hid_backend().open(path);
    if (!file)
        return; // tried again on every pass
    input::HidAttributes attributes{};
    i32 firmware = 0;
    if (!readable_pad(*file, attributes, firmware)) {
        // A failed attribute read lands here too, and the path is not opened again while this set
        // lives.
        reject(rejected, path);
        file->close();
        return;
    }
    // A supported pad turned away for want of a record or while readers stop is not
    // rejected: a later pass takes it.
    if (!library.reading.load() || !pad_lock_state()) {
        file->close();
        return;
    }
    PadDevice* device = take_record(path);
    if (device) {
        // The record is filled before start_reader, because the reader thread works from it.
        device->file = file;
        device->vendor_id = attributes.vendor_id;
        device->product_id = attributes.product_id;
        device->firmware = firmware;
        if (!start_reader(*device)) {
            // The record stays taken, so this path is skipped from now on.
            device->file = nullptr;
            // With the record's file already cleared, stop_threads does not close it a second
            // time.
            file->close();
        }
    } else {
        file->close();
    }
    pad_unlock_state();
}

} // namespace

void pad_free_rejected(PadRejectedSet& rejected) {
    for (u32 i = 0; i < rejected.count; ++i)
        std::free(rejected.paths[i]);
    std::free(rejected.paths);
    rejected = {};
}

bool pad_is_supported(u16 vendor, u16 product, i32 firmware) {
    // Firmware 22 is refused and 23 is the first accepted.
    return vendor == 0x054C && (product == 0x05C4 || product == 0x09CC) && firmware > 22;
}

// Reads the four hex digits as decimal ones: 0x0100 gives 100. A digit above 9 counts as 9, so
// 0x001A gives 19, and the result stays within 0 to 9999.
i32 pad_firmware_number(u16 version) {
    i32 number = 0;
    for (i32 shift = 12; shift >= 0; shift -= 4) {
        i32 digit = (version >> shift) & 0xF;
        number = number * 10 + (digit > 9 ? 9 : digit);
    }
    return number;
}

void pad_list_readable(void (*add)(const char* product_name, void* context), void* context) {
    Listing listing{add, context};
    input::hid_backend().list_interfaces(list_if_readable, &listing);
}

void pad_discovery_pass(PadRejectedSet& rejected) {
    // The discovery thread is started before pad_init_with sets this flag, so its first pass may
    // find it clear and leave the work to the next.
    if (!pad_library().initialised.load())
        return;
    Pass pass{&rejected};
    input::hid_backend().list_interfaces(consider, &pass);
}

} // namespace korvalin
