// The engine's pixel-format codes and their sizes, shared by every texture and render-target
// user. A code is either block-compressed (4 x 4 pixel blocks of 8 or 16 bytes) or has a whole
// number of bits per pixel; the mapping of codes to device formats belongs to the back end.
//
// Pure functions of the code; any thread. A code the tables do not know has 0 bits and 0 bytes.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum PixelFormatCode : u32 {
    pixel_format_r8g8b8a8 = 0,
    pixel_format_r32f = 1,
    pixel_format_r16 = 2,
    pixel_format_depth_stencil = 3,
    pixel_format_bc1 = 4,
    pixel_format_bc2 = 5,
    pixel_format_bc3 = 6,
    pixel_format_bc4 = 7,
    pixel_format_bc5 = 8,
    pixel_format_r32g32b32a32f = 9,
    pixel_format_shadow_map = 10,
    pixel_format_hdr_accumulation = 11,
    pixel_format_buffer_32f = 12,
    pixel_format_r16f = 13,
    pixel_format_r16g16b16a16f = 14,
    pixel_format_r16_unorm = 15,
    pixel_format_r8g8 = 16,
    pixel_format_r16g16 = 17,
    pixel_format_r16g16f = 18,
    pixel_format_r8 = 19,
    pixel_format_none = 37,
};

// Bytes per 4 x 4 block of a block-compressed code, else bits per pixel / 8 (so 0 below 8 bits).
u32 pixel_format_block_bytes(u32 code);
// The bits-per-pixel table, which also gives the block-compressed codes a nominal value.
u32 pixel_format_bits_per_pixel(u32 code);
bool pixel_format_block_compressed(u32 code);

// The bytes of one row of w pixels (of 4 x 4 blocks for block-compressed codes, at least one) and
// the number of such rows in a surface h pixels high.
u64 pixel_format_row_pitch(u32 code, u32 w);
u32 pixel_format_row_count(u32 code, u32 h);

} // namespace korvalin
