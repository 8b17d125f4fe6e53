// Half floats: IEEE binary16 from the bits of an f32, exactly or through a table for the common
// exponents.
//
// The conversions are pure and safe on any thread; the table is made and freed on the main thread
// while no conversion runs. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// IEEE half from the bits of an f32: the nearest half, halfway cases away from zero; too large
// gives infinity, too small 0 (the sign dropped), a NaN stays a NaN.
u16 float_to_half(u32 bits);
// The same result through a 512-entry table for the common exponents; callers store 0 for a zero
// input themselves. Without the table every input takes the full conversion.
u16 float_to_half_fast(u32 bits);
// The table lives in the static allocator from start-up to shutdown; nothing when out of memory.
void create_half_float_table();
void destroy_half_float_table();

} // namespace korvalin
