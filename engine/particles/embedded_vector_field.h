// Embedded vector-field programs: the operand block with which a SPAWN or UPDATE instruction runs
// a vector-field program straight over particle channels. Block: u32 channel count n (at most 16),
// 16 u32 channel offsets (the first n used), u32 blob length L, then the L-byte blob
// (variable_blob.h): 72 + L bytes. The channels become registers R0..Rn-1 in block order.
//
// The blob is effect data every instance shares, so a run sets its variables on a private copy in
// the thread's temporary memory. Any thread. Runs trust their block: check_embedded_vector_field
// is what the effect's load checks it with.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

struct ParticleComponent;

constexpr u32 embedded_vector_field_fixed_words = 18;

// A value set in the private copy before the run: every slot of the variable of that name.
struct EmbeddedVariable {
    u32 name; // IdHash32
    f32 value[4];
};

// The block's size in words, its blob included.
inline u32 embedded_vector_field_words(const u32* block) {
    return embedded_vector_field_fixed_words + block[17] / 4;
}

// Runs the program over particles [first, first + n) of view. Without temporary memory nothing
// runs.
void run_embedded_vector_field(const u32* block, const ParticleStorageView& view, u32 first, u32 n,
                               const EmbeddedVariable* variables, u32 variable_count);

// Null when the block at block, with room bytes left in its component, can run over the
// component's channels: at most 16 channels, each a vector channel starting 16-byte aligned (the
// interpreter loads its registers aligned), the blob inside the component and valid for its
// channel count. Otherwise what is wrong. bytes is set to the block's size.
const char* check_embedded_vector_field(const ParticleComponent& component, const u32* block,
                                        u64 room, u64& bytes);

} // namespace korvalin
