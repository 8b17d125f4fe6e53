#include "sound/bus_state.h"

#include "foundation/memory/allocator.h"
#include "sound/orvella_project.h"

#include <cstring>

namespace korvalin {

// Stands in until the bus mix is built: nothing reads the effective values yet.
void BusState::update_all(BusStateTable&, const ProjectSections&) {}

BusStateTable* make_bus_state_table(Allocator& allocator, const ProjectSections& project) {
    u32 count = project.bus_count();
    u64 bytes = sizeof(BusStateTable) + u64(count) * sizeof(BusState);
    auto* table = static_cast<BusStateTable*>(allocator.allocate(bytes, 4).pointer);
    if (!table)
        return nullptr;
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
