// The text of printf's "%.9g" for a float, without printf's cost: nine significant digits (enough
// to read the same float back), correctly rounded, without zeros at the end of a fraction, and
// with an exponent of at least two digits outside 1e-4 <= |value| < 1e9. Writers print every
// float this way, so a saved file reads back the value it was written from.
//
// A pure function, safe on any thread. No failure: out needs room for float_text_max bytes; no
// NUL is written.
#pragma once

#include "foundation/types.h"

namespace korvalin {

constexpr u32 float_text_max = 16;

// Writes the text at out and returns the end of it.
char* write_float_text(f32 value, char* out);

} // namespace korvalin
