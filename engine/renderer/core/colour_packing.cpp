/*
 * Packs four floats into one word, reducing each to a byte without an undefined float-to-integer
 * conversion.
 */
#include "renderer/core/colour_packing.h"

namespace korvalin {

u8 colour_channel(f32 value) {
    if (value != value)
        return 0;
    // The bounds are exact in f32: 2^31 and -2^31.
    if (value >= 2147483648.0f)
        return u8(0x7FFFFFFF & 0xFF);
    if (value <= -2147483648.0f)
        return 0;
    // Negative values wrap: -1 becomes 0xFFFFFFFF and gives 255.
    return u8(u32(i32(value)) & 0xFF);
}

u32 pack_colour(f32 a, f32 r, f32 g, f32 b) {
    return u32(colour_channel(a)) << 24 | u32(colour_channel(r)) << 16 |
           u32(colour_channel(g)) << 8 | u32(colour_channel(b));
}

} // namespace korvalin
