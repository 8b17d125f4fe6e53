// The reader of the DDS images that "texture" resources embed: it parses the header, turns the
// pixel format into the engine's format code, fills the texture's description and reads every
// surface (each face or depth slice of each mip level) into one block.
//
// The image is outside input and is checked before anything is made for it: the magic, a known
// pixel format, a width and height above 0, a volume depth above 0, a cube map with all six
// faces, no more mip levels than the size allows, sides no larger than a device allows, and a
// surface total (summed in 64 bits) that fits the bytes left in the archive.
//
// Threads: any; the resource loader thread reads textures. Ownership: the surface block comes
// from the caller's allocator and belongs to the caller (the texture's data pointers point into
// it; the first one is the block). Failure: false with a fixed message naming the fault; the
// texture then has no data pointers and nothing stays allocated.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class InputArchive;
struct RenderTexture;

// The 124-byte header after the magic; the file stores every field little-endian.
struct DdsHeader {
    u32 size;
    u32 flags;
    u32 height;
    u32 width;
    u32 pitch_or_linear_size;
    u32 depth;
    u32 mip_count;
    u32 reserved[11];
    u32 format_size;
    u32 format_flags;
    u32 four_cc;
    u32 rgb_bit_count;
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 alpha_mask;
    u32 caps;
    u32 caps2;
    u32 caps3;
    u32 caps4;
    u32 reserved2;
};
static_assert(sizeof(DdsHeader) == 124);

constexpr u32 dds_magic = 0x20534444u; // "DDS "
constexpr u32 dds_caps2_cube_map = 0x200u;
constexpr u32 dds_caps2_all_faces = 0xFC00u; // the six face bits
constexpr u32 dds_caps2_volume = 0x200000u;

// Fills the texture's format code from the header's pixel format. A format it recognises as
// uncompressed clears block_compressed; one it does not know leaves the code and the flag as they
// were. Returns whether it recognised the format.
bool dds_texture_format(const DdsHeader& header, RenderTexture& texture, bool& block_compressed);

// The byte total of all surfaces: for each face, each mip level from the top (sides halving, at
// least 1); a volume (faces 1) has depth slices per level, halving too. element_bytes is
// pixel_format_block_bytes of the format.
u64 dds_surfaces_size(u32 width, u32 height, u32 depth, u32 faces, u32 mips, u32 element_bytes,
                      bool block_compressed);

// Reads the magic, the header and the surfaces at the archive's position into texture (format,
// image type, width, height, depth or face count, mip count, data pointers: 2D and cube face by
// face, each face's levels from the largest; volumes level by level, each level's slices).
bool read_dds_texture(RenderTexture& texture, InputArchive& archive, Allocator& allocator,
                      const char** error);

} // namespace korvalin
