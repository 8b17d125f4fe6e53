/*
 * Forwards the processor count, the counter and sleep to the platform layer, and answers null when
 * asked for a graphics device.
 */
#include "application/machine.h"

#include "platform/os/performance_counter.h"
#include "platform/os/process.h"
#include "platform/os/system_facts.h"

namespace korvalin {

u32 Machine::processor_count() {
    return os::logical_processor_count();
}

u64 Machine::counter(u64 affinity_mask) {
    return os::performance_counter_pinned(affinity_mask);
}

u64 Machine::counter_frequency() {
    return os::performance_frequency();
}

void Machine::sleep_milliseconds(u32 milliseconds) {
    os::sleep_milliseconds(milliseconds);
}

RenderDevice* Machine::make_render_device(Allocator&, JobDispatcher*) {
    return nullptr;
}

// A function-local static: built on the first call, under C++'s thread-safe initialisation, and
// shared by every caller afterwards.
Machine& real_machine() {
    static Machine machine;
    return machine;
}

} // namespace korvalin
