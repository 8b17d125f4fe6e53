// ParticleStorage: one component's particles in one block: this header (64 bytes, data_offset
// says so), the particle data (capacity x bytes per particle, one channel array after another),
// then the component's working bytes. The render side allocates it 16-byte aligned and zeroed.
//
// Only the record is declared so far; its UPDATE and SPAWN drivers come with effect instances.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct ParticleComponent;

struct ParticleStorage {
    const ParticleComponent* component;
    u32 live_count;
    u32 render_count; // the live count at the end of the last UPDATE: what is drawn
    u32 data_offset;  // 64
    u32 working_offset;
    f32 bounds_min[4];
    f32 bounds_max[4];
    u32 padding[2];
};
static_assert(sizeof(ParticleStorage) == 64);

} // namespace korvalin
