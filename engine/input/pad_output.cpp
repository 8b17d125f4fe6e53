/*
 * Turns motor and light-bar changes into HID output reports and writes them to the pads, either
 * directly or through a queue. A queued change goes from the slot's buffer into a copied request,
 * pad_output_step writes it, and the completion callback then queues what the slot gathered
 * meanwhile. Where both locks are held, the state lock is taken before the queue lock.
 * pad_output_start must come before any queueing, and pad_output_stop after the last.
 */
#include "input/pad_library_state.h"
#include "platform/os/process.h"
#include "platform/window/message_box.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace korvalin {

namespace {

constexpr u8 report_short_id = 0x05;
constexpr u8 report_long_id = 0x11;
constexpr u32 long_form_crc_at = 74;
// 74 + 4 = 78 bytes, so an output length from 33 to 77 fits neither form.
constexpr u32 long_form_length = long_form_crc_at + 4;
constexpr u8 flag_motors = 0x01;
constexpr u8 flag_colour = 0x02;

// Use the result only under the state lock, as pad_reader_end clears the record. The path test
// skips free records, whose key reads 0.
PadDevice* device_with_key(i32 device_key) {
    for (PadDevice& device : pad_library().devices)
        if (device.path && device.device_key == device_key)
            return &device;
    return nullptr;
}

PadSlot* slot_with_device(i32 device_key) {
    for (PadSlot& slot : pad_library().slots)
        if (slot.active && slot.device_key == device_key)
            return &slot;
    return nullptr;
}

void completed(i32, u32, i32 device_key);

// Expects in_flight to be set; it stays set until completed() runs, which is what marks the slot
// as busy.
i32 queue_slot_report(PadSlot& slot) {
    i32 result = pad_queue_report(slot.device_key, slot.in_flight, pad_report_size, completed);
    // A report the queue refused never completes: the slot goes back to idle instead of
    // waiting for it, so later changes are sent.
    if (result != pad_ok) {
        slot.in_flight = nullptr;
        slot.pending = nullptr;
    }
    return result;
}

// Whenever a slot's report has been written: the changes collected meanwhile go next.
void completed(i32, u32, i32 device_key) {
    if (!pad_lock_state())
        return;
    // The write's result is ignored, so a failed report does not hold up the next. No slot is
    // found once the pad has gone.
    if (PadSlot* slot = slot_with_device(device_key)) {
        // set_on_slot ORs flags into a pending buffer, so flags left here would send old values
        // again.
        if (slot->in_flight)
            std::memset(slot->in_flight, 0, pad_report_size);
        if (slot->pending) {
            slot->in_flight = slot->pending;
            slot->pending = nullptr;
            queue_slot_report(*slot);
        } else {
            slot->in_flight = nullptr;
        }
    }
    pad_unlock_state();
}

// An idle slot queues its change at once; a busy one merges changes into its other buffer, where a
// later value replaces an earlier one of the same kind. With a motor report in flight, a colour
// and then a new speed give flags 0x02 | 0x01 = 0x03 and one more write, not two.
i32 set_on_slot(PadSlot& slot, u8 flag, u32 at, const u8* values, u32 count) {
    if (!slot.active)
        return pad_ok;
    if (!slot.in_flight) {
        slot.in_flight = slot.report_a;
        std::memset(slot.report_a, 0, pad_report_size);
        slot.report_a[0] = report_short_id;
        slot.report_a[1] = flag;
        std::memcpy(slot.report_a + at, values, count);
        return queue_slot_report(slot);
    }
    if (!slot.pending)
        slot.pending = slot.in_flight == slot.report_a ? slot.report_b : slot.report_a;
    slot.pending[0] = report_short_id;
    slot.pending[1] |= flag;
    std::memcpy(slot.pending + at, values, count);
    return pad_ok;
}

// Bypasses the queue and drops the write's result. claim_slot gets here holding the state lock,
// which pad_write_report takes again, so the lock must let its owner enter twice.
void send_direct(PadSlot& slot, u8 flags, u8 small, u8 large, const u8* colour) {
    u8 report[pad_report_size] = {report_short_id, flags};
    report[4] = small;
    report[5] = large;
    if (colour)
        std::memcpy(report + 6, colour, 3);
    pad_write_report(slot.device_key, report, pad_report_size);
}

} // namespace

i32 pad_build_output_report(const u8* report, u32 length, u32 output_length, u8* out) {
    if (length > output_length || length == 0)
        return pad_report_too_long;
    std::memset(out, 0, output_length);
    if (output_length <= pad_report_size) {
        std::memcpy(out, report, length);
        out[0] = report_short_id;
        return pad_ok;
    }
    // The long form carries its CRC at bytes 74 to 77; a shorter report cannot hold it.
    if (output_length < long_form_length)
        return pad_report_too_long;
    out[0] = report_long_id;
    out[1] = 0xC0;
    out[2] = 0x00;
    // The long form has three header bytes where the short has one, so the fields move up by two:
    // motors from 4 and 5 to 6 and 7, colour from 6 to 8. At most 31 bytes are copied, ending at
    // out[33].
    std::memcpy(out + 3, report + 1, length - 1 < 31 ? length - 1 : 31);
    const u8 seed = 0xA2;
    // The seed byte enters the CRC but is not sent. The result is stored lowest byte first:
    // 0x11223344 becomes 44 33 22 11.
    uLong crc = crc32(0L, &seed, 1);
    crc = crc32(crc, out, long_form_crc_at);
    for (u32 i = 0; i < 4; ++i)
        out[long_form_crc_at + i] = u8(crc >> (8 * i));
    return pad_ok;
}

// Success returns the length, not pad_ok. The state lock is held across the write so that
// pad_reader_end cannot close the file midway.
i32 pad_write_report(i32 device_key, const u8* report, u32 length) {
    if (!pad_lock_state())
        return pad_invalid_value;
    i32 result = pad_no_such_device;
    PadDevice* device = device_with_key(device_key);
    input::HidCaps caps{};
    if (device && device->file) {
        result = pad_write_failed;
        if (device->file->get_caps(caps)) {
            u32 output_length = caps.output_report_length;
            u8* buffer = output_length ? static_cast<u8*>(std::malloc(output_length)) : nullptr;
            if (length > output_length)
                result = pad_report_too_long;
            else if (!buffer)
                result = pad_out_of_memory;
            else if ((result = pad_build_output_report(report, length, output_length, buffer)) ==
                     pad_ok)
                result =
                    device->file->write(buffer, output_length) ? i32(length) : pad_write_failed;
            std::free(buffer);
        }
    }
    pad_unlock_state();
    return result;
}

// The bytes are copied, so the caller may reuse its buffer; the request owns the copy. With all 32
// requests in use the answer is pad_out_of_memory, and on_done is not called.
i32 pad_queue_report(i32 device_key, const u8* report, u32 length, PadOutputDone on_done) {
    PadLibrary& library = pad_library();
    if (!library.semaphore)
        return pad_out_of_memory;
    u8* copy = static_cast<u8*>(std::malloc(length));
    if (!copy)
        return pad_out_of_memory;
    std::memcpy(copy, report, length);
    os::enter_critical_section(library.queue_lock);
    PadOutputRequest* request = library.free_requests;
    if (request) {
        library.free_requests = request->next;
        *request = {device_key, copy, u16(length), on_done, nullptr};
        if (library.pending_tail)
            library.pending_tail->next = request;
        else
            library.pending_head = request;
        library.pending_tail = request;
    }
    os::leave_critical_section(library.queue_lock);
    if (!request) {
        std::free(copy);
        return pad_out_of_memory;
    }
    // Released only after the request is linked, so the step it wakes finds it in the list.
    os::release_semaphore(*library.semaphore, 1);
    return pad_ok;
}

i32 pad_slot_set_vibration(PadSlot& slot, u8 large, u8 small) {
    const u8 speeds[2] = {small, large};
    return set_on_slot(slot, flag_motors, 4, speeds, 2);
}

i32 pad_slot_set_light_bar(PadSlot& slot, u8 red, u8 green, u8 blue) {
    const u8 colour[3] = {red, green, blue};
    // Kept even when the slot is inactive and nothing is sent: claim_slot preserves the colour for
    // the next pad.
    std::memcpy(slot.light_bar, colour, 3);
    return set_on_slot(slot, flag_colour, 6, colour, 3);
}

void pad_send_initial_reports(PadSlot& slot) {
    send_direct(slot, flag_motors, 0, 0, nullptr);
    if (slot.port != 0)
        send_direct(slot, flag_colour, 0, 0, slot.light_bar);
}

void pad_send_off_report(PadSlot& slot) {
    const u8 black[3] = {0, 0, 0};
    send_direct(slot, flag_motors | flag_colour, 0, 0, black);
}

bool pad_output_start() {
    PadLibrary& library = pad_library();
    os::initialize_critical_section(library.queue_lock, 4000);
    library.free_requests = nullptr;
    library.pending_head = library.pending_tail = nullptr;
    for (u32 i = pad_request_count; i-- > 0;) {
        library.requests[i] = {-1, nullptr, 0, nullptr, library.free_requests};
        library.free_requests = &library.requests[i];
    }
    library.semaphore = static_cast<os::SemaphoreObject*>(std::malloc(sizeof(os::SemaphoreObject)));
    if (!library.semaphore) {
        window::message_box(0, "PadLibrary", "CreateSemaphore error",
                            window::MessageBoxKind::error);
        return false;
    }
    // "PadOutput": one count per pending request.
    os::create_semaphore(*library.semaphore, 0, pad_request_count);
    return true;
}

// True means call again, also after a time-out or a wake-up that finds no request.
bool pad_output_step(u32 wait_ms) {
    PadLibrary& library = pad_library();
    if (!library.writing.load())
        return false;
    if (!library.semaphore) {
        // Nothing is ever queued: the thread only waits for the stop.
        if (library.threads)
            os::sleep_milliseconds(10);
        return library.threads && library.writing.load();
    }
    if (!os::wait_semaphore(*library.semaphore, wait_ms))
        return library.writing.load() != 0;
    if (!library.writing.load())
        return false;
    os::enter_critical_section(library.queue_lock);
    PadOutputRequest* request = library.pending_head;
    if (request) {
        library.pending_head = request->next;
        if (!library.pending_head)
            library.pending_tail = nullptr;
    }
    // The request is now in neither list, so it can be written without the queue lock. Holding
    // that lock would reverse the lock order, because pad_write_report takes the state lock.
    os::leave_critical_section(library.queue_lock);
    if (!request)
        return true;
    if (request->data) {
        i32 result = pad_write_report(request->device_key, request->data, request->length);
        // This record is not free yet, so a report queued by the callback needs another one.
        if (request->on_done)
            request->on_done(result, request->length, request->device_key);
        std::free(request->data);
    }
    os::enter_critical_section(library.queue_lock);
    *request = {-1, nullptr, 0, nullptr, library.free_requests};
    library.free_requests = request;
    os::leave_critical_section(library.queue_lock);
    return true;
}

// Walks the list without the lock, so the output thread and all queueing must have ended. With the
// semaphore pointer null, a later pad_queue_report returns before it reaches the deleted lock.
void pad_output_stop() {
    PadLibrary& library = pad_library();
    for (PadOutputRequest* request = library.pending_head; request; request = request->next)
        std::free(request->data);
    library.pending_head = library.pending_tail = nullptr;
    library.free_requests = nullptr;
    if (library.semaphore) {
        os::close_semaphore(*library.semaphore);
        std::free(library.semaphore);
        library.semaphore = nullptr;
    }
    os::delete_critical_section(library.queue_lock);
}

} // namespace korvalin
