// Colour packing: how script colours (four floats alpha, red, green and blue on a 0 to 255 scale)
// become the 0xAARRGGBB words that line objects and gui primitives store and draw.
//
// Each component is truncated toward zero and only its low 8 bits are kept, so 256 packs as 0,
// 255.9 as 255 and 300 as 44; components are never clamped first. What a plain float-to-integer
// conversion leaves undefined is defined here: NaN packs as 0, and a value beyond the signed
// 32-bit range saturates to that range before its low bits are taken (1e20 gives 255, -1e20 0).
//
// Pure functions, safe on any thread; nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// The byte one component contributes.
u8 colour_channel(f32 value);
// (a << 24) | (r << 16) | (g << 8) | b of the four channels.
u32 pack_colour(f32 a, f32 r, f32 g, f32 b);

} // namespace korvalin
