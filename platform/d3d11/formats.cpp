/*
 * Keeps one compile-time table of format facts and a reverse index from format number to row, so a
 * lookup is a range check and two array reads. The size, row and view questions go through
 * format_info and answer zero or false when it gives null. The depth question also walks the
 * table, since a typeless format's members can be found only by their family. Nothing is written
 * after compilation, so readers on different threads need no lock.
 */
#include "platform/d3d11/formats.h"

#include <algorithm>
#include <array>

namespace korvalin::d3d11 {

namespace {

using namespace format_flag;
using F = Format;

// Each row gives format, bits per texel, family and flags. A typeless row names itself as family
// and its typed members name it too; a format with no typeless relative, such as r11g11b10_float,
// is its own family without the typeless flag. Block-compressed rows give the block's bits divided
// by 16: bc1 has 64-bit blocks, so 4. Row order carries no meaning, because lookups go through the
// index.
constexpr FormatInfo table[] = {
    {F::r32g32b32a32_typeless, 128, F::r32g32b32a32_typeless, typeless},
    {F::r32g32b32a32_float, 128, F::r32g32b32a32_typeless, 0},
    {F::r32g32b32a32_uint, 128, F::r32g32b32a32_typeless, unsigned_integer},
    {F::r32g32b32a32_sint, 128, F::r32g32b32a32_typeless, signed_integer},
    {F::r32g32b32_typeless, 96, F::r32g32b32_typeless, typeless},
    {F::r32g32b32_float, 96, F::r32g32b32_typeless, 0},
    {F::r32g32b32_uint, 96, F::r32g32b32_typeless, unsigned_integer},
    {F::r32g32b32_sint, 96, F::r32g32b32_typeless, signed_integer},
    {F::r16g16b16a16_typeless, 64, F::r16g16b16a16_typeless, typeless},
    {F::r16g16b16a16_float, 64, F::r16g16b16a16_typeless, 0},
    {F::r16g16b16a16_unorm, 64, F::r16g16b16a16_typeless, 0},
    {F::r16g16b16a16_uint, 64, F::r16g16b16a16_typeless, unsigned_integer},
    {F::r16g16b16a16_snorm, 64, F::r16g16b16a16_typeless, 0},
    {F::r16g16b16a16_sint, 64, F::r16g16b16a16_typeless, signed_integer},
    {F::r32g32_typeless, 64, F::r32g32_typeless, typeless},
    {F::r32g32_float, 64, F::r32g32_typeless, 0},
    {F::r32g32_uint, 64, F::r32g32_typeless, unsigned_integer},
    {F::r32g32_sint, 64, F::r32g32_typeless, signed_integer},
    {F::r32g8x24_typeless, 64, F::r32g8x24_typeless, typeless},
    {F::d32_float_s8x24_uint, 64, F::r32g8x24_typeless, depth | stencil},
    {F::r32_float_x8x24_typeless, 64, F::r32g8x24_typeless, 0},
    {F::x32_typeless_g8x24_uint, 64, F::r32g8x24_typeless, unsigned_integer},
    {F::r10g10b10a2_typeless, 32, F::r10g10b10a2_typeless, typeless},
    {F::r10g10b10a2_unorm, 32, F::r10g10b10a2_typeless, 0},
    {F::r10g10b10a2_uint, 32, F::r10g10b10a2_typeless, unsigned_integer},
    {F::r11g11b10_float, 32, F::r11g11b10_float, 0},
    {F::r8g8b8a8_typeless, 32, F::r8g8b8a8_typeless, typeless},
    {F::r8g8b8a8_unorm, 32, F::r8g8b8a8_typeless, 0},
    {F::r8g8b8a8_unorm_srgb, 32, F::r8g8b8a8_typeless, srgb},
    {F::r8g8b8a8_uint, 32, F::r8g8b8a8_typeless, unsigned_integer},
    {F::r8g8b8a8_snorm, 32, F::r8g8b8a8_typeless, 0},
    {F::r8g8b8a8_sint, 32, F::r8g8b8a8_typeless, signed_integer},
    {F::r16g16_typeless, 32, F::r16g16_typeless, typeless},
    {F::r16g16_float, 32, F::r16g16_typeless, 0},
    {F::r16g16_unorm, 32, F::r16g16_typeless, 0},
    {F::r16g16_uint, 32, F::r16g16_typeless, unsigned_integer},
    {F::r16g16_snorm, 32, F::r16g16_typeless, 0},
    {F::r16g16_sint, 32, F::r16g16_typeless, signed_integer},
    {F::r32_typeless, 32, F::r32_typeless, typeless},
    {F::d32_float, 32, F::r32_typeless, depth},
    {F::r32_float, 32, F::r32_typeless, 0},
    {F::r32_uint, 32, F::r32_typeless, unsigned_integer},
    {F::r32_sint, 32, F::r32_typeless, signed_integer},
    {F::r24g8_typeless, 32, F::r24g8_typeless, typeless},
    {F::d24_unorm_s8_uint, 32, F::r24g8_typeless, depth | stencil},
    {F::r24_unorm_x8_typeless, 32, F::r24g8_typeless, 0},
    {F::x24_typeless_g8_uint, 32, F::r24g8_typeless, unsigned_integer},
    {F::r8g8_typeless, 16, F::r8g8_typeless, typeless},
    {F::r8g8_unorm, 16, F::r8g8_typeless, 0},
    {F::r8g8_uint, 16, F::r8g8_typeless, unsigned_integer},
    {F::r8g8_snorm, 16, F::r8g8_typeless, 0},
    {F::r8g8_sint, 16, F::r8g8_typeless, signed_integer},
    {F::r16_typeless, 16, F::r16_typeless, typeless},
    {F::r16_float, 16, F::r16_typeless, 0},
    {F::d16_unorm, 16, F::r16_typeless, depth},
    {F::r16_unorm, 16, F::r16_typeless, 0},
    {F::r16_uint, 16, F::r16_typeless, unsigned_integer},
    {F::r16_snorm, 16, F::r16_typeless, 0},
    {F::r16_sint, 16, F::r16_typeless, signed_integer},
    {F::r8_typeless, 8, F::r8_typeless, typeless},
    {F::r8_unorm, 8, F::r8_typeless, 0},
    {F::r8_uint, 8, F::r8_typeless, unsigned_integer},
    {F::r8_snorm, 8, F::r8_typeless, 0},
    {F::r8_sint, 8, F::r8_typeless, signed_integer},
    {F::a8_unorm, 8, F::a8_unorm, 0},
    {F::r9g9b9e5_sharedexp, 32, F::r9g9b9e5_sharedexp, 0},
    {F::bc1_typeless, 4, F::bc1_typeless, typeless | block_compressed},
    {F::bc1_unorm, 4, F::bc1_typeless, block_compressed},
    {F::bc1_unorm_srgb, 4, F::bc1_typeless, block_compressed | srgb},
    {F::bc2_typeless, 8, F::bc2_typeless, typeless | block_compressed},
    {F::bc2_unorm, 8, F::bc2_typeless, block_compressed},
    {F::bc2_unorm_srgb, 8, F::bc2_typeless, block_compressed | srgb},
    {F::bc3_typeless, 8, F::bc3_typeless, typeless | block_compressed},
    {F::bc3_unorm, 8, F::bc3_typeless, block_compressed},
    {F::bc3_unorm_srgb, 8, F::bc3_typeless, block_compressed | srgb},
    {F::bc4_typeless, 4, F::bc4_typeless, typeless | block_compressed},
    {F::bc4_unorm, 4, F::bc4_typeless, block_compressed},
    {F::bc4_snorm, 4, F::bc4_typeless, block_compressed},
    {F::bc5_typeless, 8, F::bc5_typeless, typeless | block_compressed},
    {F::bc5_unorm, 8, F::bc5_typeless, block_compressed},
    {F::bc5_snorm, 8, F::bc5_typeless, block_compressed},
    {F::b5g6r5_unorm, 16, F::b5g6r5_unorm, 0},
    {F::b5g5r5a1_unorm, 16, F::b5g5r5a1_unorm, 0},
    {F::b8g8r8a8_unorm, 32, F::b8g8r8a8_typeless, 0},
    {F::b8g8r8x8_unorm, 32, F::b8g8r8x8_typeless, 0},
    {F::b8g8r8a8_typeless, 32, F::b8g8r8a8_typeless, typeless},
    {F::b8g8r8a8_unorm_srgb, 32, F::b8g8r8a8_typeless, srgb},
    {F::b8g8r8x8_typeless, 32, F::b8g8r8x8_typeless, typeless},
    {F::b8g8r8x8_unorm_srgb, 32, F::b8g8r8x8_typeless, srgb},
    {F::bc6h_typeless, 8, F::bc6h_typeless, typeless | block_compressed},
    {F::bc6h_uf16, 8, F::bc6h_typeless, block_compressed},
    {F::bc6h_sf16, 8, F::bc6h_typeless, block_compressed},
    {F::bc7_typeless, 8, F::bc7_typeless, typeless | block_compressed},
    {F::bc7_unorm, 8, F::bc7_typeless, block_compressed},
    {F::bc7_unorm_srgb, 8, F::bc7_typeless, block_compressed | srgb},
};

// An exclusive bound: numbers 0 to 99 can be indexed. A row with a higher number would write past
// the array in make_index, which stops compilation because the index is constexpr, so raise this
// first when adding one.
constexpr uint32_t highest_format = 100;

// Format number to table position + 1; 0 where the table has no entry.
constexpr std::array<uint8_t, highest_format> make_index() {
    // Value-initialised, so a number without a row stays 0, the mark for no entry.
    std::array<uint8_t, highest_format> index{};
    for (uint32_t i = 0; i < std::size(table); ++i)
        index[uint32_t(table[i].format)] = uint8_t(i + 1);
    return index;
}
constexpr std::array<uint8_t, highest_format> index = make_index();
// Positions are stored plus one in a byte. With 256 rows the last would wrap to 0 and look
// missing; the limit stops the table before that.
static_assert(std::size(table) < 255);

} // namespace

const FormatInfo* format_info(Format format) {
    uint32_t number = uint32_t(format);
    // The bound is tested first, so a number outside the index never reaches the array.
    if (number >= highest_format || index[number] == 0)
        return nullptr;
    return &table[index[number] - 1];
}

uint32_t bits_per_pixel(Format format) {
    const FormatInfo* info = format_info(format);
    return info ? info->bits_per_pixel : 0;
}

uint32_t row_bytes(Format format, uint32_t width) {
    const FormatInfo* info = format_info(format);
    if (!info)
        return 0;
    // Widths round up to whole blocks. A block takes bits_per_pixel * 16 / 8 bytes, hence the
    // factor 2: bc1 at width 5 gives 2 blocks of 8 bytes, 16 in all.
    if (info->flags & block_compressed)
        return (width + 3) / 4 * info->bits_per_pixel * 2; // 16 texels a block
    // The product is formed in 32 bits before the division, so with 128-bit texels the width must
    // stay below 33554432 or it wraps.
    return width * info->bits_per_pixel / 8;
}

uint32_t row_count(Format format, uint32_t height) {
    const FormatInfo* info = format_info(format);
    if (!info)
        return 0;
    // Rounds up as the width does: heights 1 to 4 take one block row, 5 takes two and 0 takes
    // none.
    return (info->flags & block_compressed) ? (height + 3) / 4 : height;
}

bool view_format_fits(Format resource_format, Format view_format) {
    // Equality comes before the lookup, so a typeless view of the same typeless resource passes
    // here although the check below refuses typeless views.
    if (resource_format == view_format)
        return true;
    const FormatInfo* resource = format_info(resource_format);
    const FormatInfo* view = format_info(view_format);
    if (!resource || !view || (view->flags & typeless))
        return false;
    // A typed resource fits no other format, even in its own family: r8g8b8a8_unorm_srgb may view
    // r8g8b8a8_typeless but not r8g8b8a8_unorm.
    return (resource->flags & typeless) && resource->family == view->family;
}

bool has_depth_member(Format format) {
    const FormatInfo* info = format_info(format);
    if (!info)
        return false;
    // A typed format answers for itself alone: r32_float gives false although its family includes
    // d32_float.
    if (!(info->flags & typeless))
        return info->flags & depth;
    // A typeless format is its own family, so comparing family with format finds its members:
    // r24g8_typeless reaches d24_unorm_s8_uint and gives true.
    for (const FormatInfo& member : table)
        if (member.family == format && (member.flags & depth))
            return true;
    return false;
}

// Halves the larger side, rounding down, until it reaches 1: 256 x 64 gives 9 levels and 5 x 3
// gives 3 (5, 2, 1). A size of 0 x 0 still counts one level.
uint32_t full_mip_count(uint32_t width, uint32_t height) {
    uint32_t size = std::max(width, height);
    uint32_t levels = 1;
    while (size > 1) {
        size /= 2;
        ++levels;
    }
    return levels;
}

} // namespace korvalin::d3d11
