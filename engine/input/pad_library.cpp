/*
 * Holds the single pad library object, runs the life of its threads and answers calls made by
 * handle. Starting creates the state lock and sets the run flags before the discovery and output
 * threads exist; discovery in turn starts the readers. Each call on a handle takes the lock, finds
 * the slot, and then reads its newest entry or passes the change to the output functions. Stopping
 * goes in the order discovery, readers, output, and the lock goes last.
 */
#include "input/pad_library.h"

#include "input/input_clock.h"
#include "input/pad_library_state.h"

#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

// Each port's light-bar colour until a script sets one.
constexpr u8 port_colours[pad_count][3] = {{0, 0, 64}, {64, 0, 0}, {0, 64, 0}, {32, 0, 32}};

constexpr u32 thread_wait_step_ms = 100;
// Slept as five steps of 100 ms, so a stop waits for at most one step besides a pass under way.
constexpr u32 discovery_interval_ms = 500;

PadLibrary library;

// Holds the state lock for a scope. Taking it fails when the lock does not exist, so users test
// the object before they touch a slot, and the destructor releases only what was taken.
class StateLock {
public:
    StateLock() : held_(pad_lock_state()) {}
    ~StateLock() {
        if (held_)
            pad_unlock_state();
    }
    explicit operator bool() const { return held_; }

private:
    bool held_;
};

void set_port_colour(PadSlot& slot) {
    // A slot that is not open has port 0 and keeps its colour; port 2 takes the second row.
    if (slot.port >= 1 && slot.port <= i32(pad_count))
        std::memcpy(slot.light_bar, port_colours[slot.port - 1], 3);
}

PadSlot* slot_of(i32 handle) {
    // Closed slots hold handle 0, so a search for 0 would wrongly match one of them.
    if (handle <= 0)
        return nullptr;
    for (PadSlot& slot : library.slots)
        if (slot.handle == handle)
            return &slot;
    return nullptr;
}

// The neutral state a caller sees without a pad: sticks centred at 0x80, no rotation, and 1 on the
// second acceleration axis.
void reset_state(PadState& state) {
    state = {};
    state.left_x = state.left_y = state.right_x = state.right_y = 0x80;
    state.orientation[3] = 1.0f;
    state.acceleration[1] = 1.0f;
}

u32 discovery_thread(void*) {
    // Only this thread uses the set, so it needs no lock; a new start begins with an empty one and
    // tests each path afresh.
    PadRejectedSet rejected{};
    while (library.enumerating.load()) {
        pad_discovery_pass(rejected);
        // In slices, so that a stop does not wait for a whole interval.
        for (u32 waited = 0; waited < discovery_interval_ms && library.enumerating.load();
             waited += thread_wait_step_ms)
            input_clock().sleep_milliseconds(thread_wait_step_ms);
    }
    pad_free_rejected(rejected);
    return 0;
}

u32 output_thread(void*) {
    // The step may wait on the semaphore without limit, so clearing a flag is not enough to end
    // this thread: stop_threads also releases the semaphore.
    while (pad_output_step(os::infinite_semaphore_wait)) {
    }
    return 0;
}

bool start_thread(os::ThreadStart entry, void* data, os::ThreadHandle& handle, int priority) {
    u32 id = 0;
    // Suspended until the priority is set. On failure the handle is null, which wait_for passes
    // over.
    handle = os::create_thread_suspended(entry, data, &id);
    if (handle == os::null_thread_handle)
        return false;
    os::set_thread_priority(handle, priority);
    os::resume_thread(handle);
    return true;
}

// Threads are never terminated: every wait of theirs is bounded or woken by the stop, so each
// ends soon after its flag clears.
void wait_for(os::ThreadHandle& handle) {
    if (handle == os::null_thread_handle)
        return;
    while (!os::wait_for_thread(handle, thread_wait_step_ms)) {
    }
    // Cleared so that a second wait on the same handle returns at once.
    handle = os::null_thread_handle;
}

bool start_threads(bool threads) {
    os::initialize_critical_section(library.state_lock, 4000);
    // Set only once the section is ready, since pad_lock_state goes by this flag alone.
    library.state_lock_exists = true;
    library.threads = threads;
    pad_output_start();
    {
        StateLock lock;
        for (PadSlot& slot : library.slots) {
            slot.flags = pad_flag_bias_tracking | pad_flag_motion;
            set_port_colour(slot);
            if (slot.active)
                pad_send_initial_reports(slot);
        }
    }
    // The flags come before the threads, because a discovery thread that found enumerating clear
    // would end at once.
    library.enumerating = 1;
    library.reading = 1;
    library.writing = 1;
    library.started = 1;
    if (!threads)
        return true;
    return start_thread(discovery_thread, nullptr, library.enumeration_thread,
                        os::thread_priority_normal) &&
           start_thread(output_thread, nullptr, library.output_thread,
                        os::thread_priority_time_critical);
}

void stop_threads() {
    {
        // The off reports are handed over while the output thread still runs.
        StateLock lock;
        for (PadSlot& slot : library.slots)
            if (slot.active)
                pad_send_off_report(slot);
    }
    // Discovery ends first because it is what starts readers; after this wait no new one can
    // appear. The state lock is not held here, as a pass may need it to finish.
    library.enumerating = 0;
    wait_for(library.enumeration_thread);

    // Cleared before the reads are cancelled, so a reader that comes back from its read finds the
    // flag down and ends instead of reading again.
    library.reading = 0;
    {
        StateLock lock;
        for (PadDevice& device : library.devices)
            if (device.path && device.file)
                device.file->cancel_read();
    }
    for (os::ThreadHandle& reader : library.readers)
        wait_for(reader);

    // Cleared before the release, so the flag is already down when the output thread wakes. The
    // output side is torn down only after that thread has ended.
    library.writing = 0;
    if (library.semaphore)
        os::release_semaphore(*library.semaphore, 1);
    wait_for(library.output_thread);
    pad_output_stop();

    // Records no reader ever served (the threads were off) are given back here.
    for (PadDevice& device : library.devices) {
        if (!device.path)
            continue;
        if (device.file)
            device.file->close();
        std::free(device.path);
        device = {};
    }
    // The flag falls before the section is deleted, so a later pad_lock_state returns false
    // instead of entering a deleted section.
    library.state_lock_exists = false;
    os::delete_critical_section(library.state_lock);
    library.started = 0;
}

} // namespace

PadLibrary& pad_library() {
    return library;
}

// After false there is nothing to unlock; a caller pairs pad_unlock_state only with true.
bool pad_lock_state() {
    if (!library.state_lock_exists)
        return false;
    os::enter_critical_section(library.state_lock);
    return true;
}

void pad_unlock_state() {
    if (library.state_lock_exists)
        os::leave_critical_section(library.state_lock);
}

i32 pad_init_with(bool threads) {
    // Calls are not counted: a repeated start changes nothing, and one pad_terminate ends the
    // library.
    if (library.initialised.load())
        return pad_ok;
    if (!library.started && !start_threads(threads))
        return pad_internal_failure;
    library.initialised = 1;
    return pad_ok;
}

i32 pad_init() {
    return pad_init_with(true);
}

void pad_terminate() {
    if (!library.initialised.load())
        return;
    if (library.started)
        stop_threads();
    // Back to the state of program start: handles from before mean nothing to a new start.
    for (PadSlot& slot : library.slots)
        slot = {};
    library.generation = 0;
    library.initialised = 0;
}

i32 pad_open(i32 port, i32 reserved1, i32 reserved2) {
    if (!library.initialised.load())
        return pad_not_initialised;
    if (reserved1 != 0 || reserved2 != 0 || port < 1 || port > i32(pad_count))
        return pad_invalid_argument;
    StateLock lock;
    if (!lock)
        return pad_internal_failure;
    PadSlot* chosen = nullptr;
    // The loop runs on after a slot is chosen, because a later slot may already have this port
    // open. A free slot that is active is preferred.
    for (PadSlot& slot : library.slots) {
        if (slot.port == port)
            return pad_port_already_open;
        if (!chosen && slot.active && slot.handle == 0)
            chosen = &slot;
    }
    // With no active slot free, any free one serves, so a port can be opened before its pad is
    // connected.
    for (PadSlot& slot : library.slots)
        if (!chosen && slot.handle == 0)
            chosen = &slot;
    if (!chosen)
        return pad_internal_failure;
    // The generation runs from 1 to 255 and back to 1, so a handle is never 0. Generation 3 on
    // port 2 gives 770; after a close and a new open the old handle no longer matches until the
    // count comes round.
    library.generation = library.generation == 255 ? 1 : library.generation + 1;
    chosen->handle = (i32(library.generation) << 8) + port;
    chosen->port = port;
    chosen->flags = pad_flag_bias_tracking | pad_flag_motion;
    set_port_colour(*chosen);
    if (chosen->active)
        pad_send_initial_reports(*chosen);
    return chosen->handle;
}

i32 pad_close(i32 handle) {
    if (!library.initialised.load())
        return pad_not_initialised;
    StateLock lock;
    PadSlot* slot = lock ? slot_of(handle) : nullptr;
    if (!slot)
        return pad_invalid_handle;
    if (slot->active)
        pad_send_off_report(*slot);
    // active is left alone, so the next pad_open can pick this slot first.
    slot->connection_count = 0;
    slot->handle = 0;
    slot->port = 0;
    return pad_ok;
}

i32 pad_read_state(i32 handle, PadState* state) {
    if (!library.initialised.load())
        return pad_not_initialised;
    if (!state)
        return pad_invalid_argument;
    StateLock lock;
    PadSlot* slot = lock ? slot_of(handle) : nullptr;
    if (!slot)
        return pad_invalid_handle;
    // Filled before the pad is looked at: an open port without a pad returns pad_ok with neutral
    // values and connected at 0.
    reset_state(*state);
    if (!slot->active || !slot->newest)
        return pad_ok;
    const PadStateEntry& entry = *slot->newest;
    // The share and PS buttons are withheld from the caller.
    state->buttons = entry.buttons & ~(pad_share | pad_ps);
    state->left_x = entry.lx;
    state->left_y = entry.ly;
    state->right_x = entry.rx;
    state->right_y = entry.ry;
    state->l2 = entry.l2;
    state->r2 = entry.r2;
    // Without a valid calibration, or with motion switched off, the neutral motion values stay.
    if (slot->calibration_valid && (slot->flags & pad_flag_motion)) {
        std::memcpy(state->orientation, slot->orientation, sizeof state->orientation);
        std::memcpy(state->acceleration, entry.acceleration, sizeof state->acceleration);
        std::memcpy(state->angular_velocity, entry.angular_velocity,
                    sizeof state->angular_velocity);
    }
    state->connected = 1;
    state->connection_count = slot->connection_count;
    state->timestamp = entry.timestamp;
    state->touch_count = entry.touch_count < 2 ? entry.touch_count : 2;
    std::memcpy(state->touches, entry.touches, sizeof state->touches);
    return pad_ok;
}

i32 pad_set_vibration(i32 handle, const PadVibration* vibration) {
    if (!library.initialised.load())
        return pad_not_initialised;
    if (!vibration)
        return pad_invalid_argument;
    StateLock lock;
    PadSlot* slot = lock ? slot_of(handle) : nullptr;
    if (!slot)
        return pad_invalid_handle;
    return pad_slot_set_vibration(*slot, vibration->large, vibration->small) == pad_ok
               ? pad_ok
               : pad_internal_failure;
}

i32 pad_set_light_bar(i32 handle, const PadLightBar* colour) {
    if (!library.initialised.load())
        return pad_not_initialised;
    if (!colour)
        return pad_invalid_argument;
    // Refused only when all three parts are below 13: 12, 12, 12 is refused, 13, 0, 0 is not. This
    // comes before the handle is checked.
    if (colour->red < 13 && colour->green < 13 && colour->blue < 13)
        return pad_colour_refused;
    StateLock lock;
    PadSlot* slot = lock ? slot_of(handle) : nullptr;
    if (!slot)
        return pad_invalid_handle;
    return pad_slot_set_light_bar(*slot, colour->red, colour->green, colour->blue) == pad_ok
               ? pad_ok
               : pad_internal_failure;
}

i32 pad_get_controller_information(i32 handle, PadControllerInformation* information) {
    if (!library.initialised.load())
        return pad_not_initialised;
    if (!information)
        return pad_invalid_argument;
    StateLock lock;
    PadSlot* slot = lock ? slot_of(handle) : nullptr;
    if (!slot)
        return pad_invalid_handle;
    *information = {};
    if (slot->active && slot->newest) {
        // Stored in hundredths: 4486 gives 44.86.
        information->touch_pad_density = f32(slot->touch_pad_density_x100) / 100.0f;
        information->touch_pad_width = slot->touch_pad_width;
        information->touch_pad_height = slot->touch_pad_height;
        information->left_dead_zone = slot->left_dead_zone;
        information->right_dead_zone = slot->right_dead_zone;
        information->connection_type = 0;
        information->connected = 1;
    }
    // Given even when no pad is connected, unlike the fields above, which then stay 0.
    information->connection_count = slot->connection_count;
    return pad_ok;
}

i32 start_pad_library() {
    return pad_init();
}

void stop_pad_library() {
    pad_terminate();
}

} // namespace korvalin
