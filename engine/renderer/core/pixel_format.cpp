/*
 * Looks sizes up in one table indexed by format code and derives block sizes, row pitches and row
 * counts from the entry. An unknown code becomes an all-zero entry in size_of.
 */
#include "renderer/core/pixel_format.h"

namespace korvalin {

namespace {

struct FormatSize {
    u8 block_bytes; // 0: not block-compressed
    u8 bits_per_pixel;
};

// Position is the mapping: entry i describes code i, so inserting or moving an entry changes other
// formats.
constexpr FormatSize format_sizes[] = {
    {0, 32}, {0, 32}, {0, 16}, {0, 32}, {8, 4},  {16, 8}, {16, 8}, {8, 4},  {16, 4}, {0, 128},
    {0, 32}, {0, 64}, {0, 32}, {0, 16}, {0, 64}, {0, 16}, {0, 16}, {0, 32}, {0, 32}, {0, 8},
    {0, 16}, {0, 8},  {0, 2},  {0, 2},  {0, 4},  {0, 4},  {8, 16}, {8, 16}, {8, 16}, {8, 16},
    {8, 4},  {16, 8}, {16, 8}, {8, 16}, {8, 16}, {0, 0},  {0, 0},
};
constexpr u32 format_count = sizeof(format_sizes) / sizeof(format_sizes[0]);
static_assert(format_count == 37, "one entry per code below 37");

FormatSize size_of(u32 code) {
    return code < format_count ? format_sizes[code] : FormatSize{0, 0};
}

} // namespace

u32 pixel_format_block_bytes(u32 code) {
    FormatSize size = size_of(code);
    return size.block_bytes ? size.block_bytes : size.bits_per_pixel / 8u;
}

u32 pixel_format_bits_per_pixel(u32 code) {
    return size_of(code).bits_per_pixel;
}

bool pixel_format_block_compressed(u32 code) {
    return size_of(code).block_bytes != 0;
}

u64 pixel_format_row_pitch(u32 code, u32 w) {
    FormatSize size = size_of(code);
    // For BC1 (code 4) at w = 5, (5 + 3) / 4 gives 2 blocks, 16 bytes; widening first keeps the +
    // 3 from wrapping.
    if (size.block_bytes)
        return u64(size.block_bytes) * (w > 4 ? (u64(w) + 3) / 4 : 1);
    return u64(size.bits_per_pixel) / 8 * (w ? w : 1);
}

u32 pixel_format_row_count(u32 code, u32 h) {
    if (pixel_format_block_compressed(code))
        return h > 4 ? u32((u64(h) + 3) / 4) : 1;
    return h ? h : 1;
}

} // namespace korvalin
