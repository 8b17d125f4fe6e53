// BusState: the run-time values of the project's buses, one record per bus in the order of the
// project's bus table. Each value is kept twice: the base value that scripts set, and the
// effective value (base plus the parent's effective value) that the voices take over each frame.
//
// The table is one block from the sound system's allocator, made when the system is built and
// freed with it; main thread only.
#pragma once

#include "foundation/types.h"
#include "sound/speaker_layout.h"

namespace korvalin {

class Allocator;
struct BusStateTable;
struct ProjectSections;

struct BusState {
    // Effective values from the base values, parents first.
    static void update_all(BusStateTable& table, const ProjectSections& project);

    f32 base_volume; // dB
    f32 volume;
    f32 base_pitch; // cents
    f32 pitch;
    f32 base_reverb; // dB
    f32 reverb;
    f32 base_speaker_volumes[speaker_count]; // dB
    f32 speaker_volumes[speaker_count];
};

struct BusStateTable {
    u32 count;

    BusState* states() { return reinterpret_cast<BusState*>(this + 1); }
};

static_assert(sizeof(BusState) == 32 * sizeof(f32));

// The buses' base volume, pitch and reverb from the project, every other value 0; null when the
// allocator has no memory. Give it back with allocator.deallocate.
BusStateTable* make_bus_state_table(Allocator& allocator, const ProjectSections& project);

} // namespace korvalin
