/*
 * Adds up mixing values along the bus tree. make_bus_state_table builds the block once, filling
 * the base values from the project, and update_all then derives the effective values from them in
 * a single pass. Both go by the project's bus index, so a table must be used with the project it
 * was made from.
 */
#include "sound/bus_state.h"

#include "foundation/memory/allocator.h"
#include "sound/orvella_project.h"

#include <cstring>

namespace korvalin {

void BusState::update_all(BusStateTable& table, const ProjectSections& project) {
    // Parents come first in the table (the project is validated so), so a parent's effective
    // values are this frame's when its children read them.
    BusState* states = table.states();
    for (u32 i = 0; i < table.count; ++i) {
        BusState& bus = states[i];
        // A parent index at or past the count means no parent, and the bus then adds 0. With a
        // root at -6 dB and a child whose base is -3 dB, the child ends at -9 dB.
        u32 parent_index = project.bus(i).parent;
        const BusState* parent = parent_index < table.count ? &states[parent_index] : nullptr;
        bus.volume = bus.base_volume + (parent ? parent->volume : 0.0f);
        bus.pitch = bus.base_pitch + (parent ? parent->pitch : 0.0f);
        bus.reverb = bus.base_reverb + (parent ? parent->reverb : 0.0f);
        for (u32 s = 0; s < speaker_count; ++s)
            bus.speaker_volumes[s] =
                bus.base_speaker_volumes[s] + (parent ? parent->speaker_volumes[s] : 0.0f);
    }
}

BusStateTable* make_bus_state_table(Allocator& allocator, const ProjectSections& project) {
    u32 count = project.bus_count();
    // The records lie straight after the header, where states() looks for them.
    u64 bytes = sizeof(BusStateTable) + u64(count) * sizeof(BusState);
    auto* table = static_cast<BusStateTable*>(allocator.allocate(bytes, 4).pointer);
    if (!table)
        return nullptr;
    // Zeroes what the loop below leaves unset: the speaker volumes and the effective values, which
    // stay 0 until the first update_all.
    std::memset(static_cast<void*>(table), 0, bytes);
    table->count = count;
    for (u32 i = 0; i < count; ++i) {
        const OrvellaBus& bus = project.bus(i);
        BusState& state = table->states()[i];
        state.base_volume = bus.volume;
        state.base_pitch = bus.pitch;
        state.base_reverb = bus.reverb_send;
    }
    return table;
}

} // namespace korvalin
