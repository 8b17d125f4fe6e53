// The layout of a run's blocks for one object type (field_run.cpp), shared by the four-lane stages
// and the eight-lane ones (field_run_wide.h). Plain data, found once per run; no failure.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct FieldStep;

// Where each sent field's joined bits sit in a block, found once per run: a block's layout is the
// same for every object of the type.
struct RunLayout {
    u32 fields = 0;
    u32 words = 0; // 64-bit words that cover a block
    u32 bytes = 0; // a block on the wire: its bits up to the next byte
    u32 group = 0; // objects a stage takes at once: a multiple of 8
    u32 reach = 0; // bytes from a block's start that its reads load
    u32 storage_size = 0;
    const FieldStep* steps[64];
    u16 bit[64];  // where each field's joined bits start in a block
    u8 index[64]; // the field's index in its type
    u8 word[64];
    u8 shift[64];
    u8 width[64];
};

} // namespace korvalin
