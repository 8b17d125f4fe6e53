// Facts about the formats the layer knows: size of a texel or block, the typeless family a view
// may reinterpret within, and what kind of values a texel holds.
//
// A read-only table; any thread. An unknown or unsupported format has no entry (null).
#pragma once

#include "platform/d3d11/types.h"

namespace korvalin::d3d11 {

namespace format_flag {
constexpr uint32_t typeless = 0x1;
constexpr uint32_t srgb = 0x2;
constexpr uint32_t depth = 0x4;
constexpr uint32_t stencil = 0x8;
constexpr uint32_t block_compressed = 0x10;
constexpr uint32_t unsigned_integer = 0x20;
constexpr uint32_t signed_integer = 0x40;
} // namespace format_flag

struct FormatInfo {
    Format format;
    // Bits of one texel; a block-compressed format gives its block's bits over its 16 texels.
    uint32_t bits_per_pixel;
    // The typeless format of the family whose members may view each other's memory.
    Format family;
    uint32_t flags;
};

const FormatInfo* format_info(Format format);
// 0 for a format without an entry.
uint32_t bits_per_pixel(Format format);
// Bytes of one row of texels (of 4 x 4 blocks when block-compressed) for a width in texels.
uint32_t row_bytes(Format format, uint32_t width);
// Rows of texels (of blocks) that a height in texels takes.
uint32_t row_count(Format format, uint32_t height);
// Whether a view of view_format may be made of a resource made with resource_format: the same
// format, or a typed member of the resource's typeless family.
bool view_format_fits(Format resource_format, Format view_format);
// Whether a typeless family (or the format itself) has a depth member, so that a resource made
// with it may be bound as a depth-stencil target.
bool has_depth_member(Format format);
// Number of levels in a full mip chain for the larger of width and height.
uint32_t full_mip_count(uint32_t width, uint32_t height);

} // namespace korvalin::d3d11
