/*
 * Turns a DDS image in an archive into a texture description whose surfaces all lie in one
 * allocated block. The header is rebuilt word by word, then its format, sides and mip count are
 * checked, and only then is the surface total computed, compared with the bytes left and
 * allocated. The sizing pass and the pointer pass use the same helpers to halve sides and size
 * surfaces, so the last surface ends exactly where the block does.
 */
#include "renderer/resources/dds_texture.h"

#include "foundation/io/input_archive.h"
#include "renderer/core/pixel_format.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

namespace {

// The first character lands in the lowest byte, as in read_le32, so 'D', 'X', 'T', '1' gives
// 0x31545844 and compares directly with the header field.
constexpr u32 four_cc(char a, char b, char c, char d) {
    return u32(u8(a)) | u32(u8(b)) << 8 | u32(u8(c)) << 16 | u32(u8(d)) << 24;
}

// The largest sides a device takes: 2D and cube textures, and volumes. Larger ones are refused
// here, which also keeps every size sum far from overflowing.
constexpr u32 largest_side = 16384;
constexpr u32 largest_volume_side = 2048;

u32 read_le32(const u8* bytes) {
    return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

// Block-compressed sides round up to whole 4 by 4 blocks: 5 by 5 texels take 2 by 2 blocks, 32
// bytes at 8 bytes a block, and a 1 by 1 level still fills one block. A side of 0 counts as 1 in
// both branches.
u64 surface_size(u32 w, u32 h, u32 element_bytes, bool block_compressed) {
    if (block_compressed) {
        u64 bw = w >= 1 && w <= 0xFFFFFFFCu ? (u64(w) + 3) / 4 : 1;
        u64 bh = h >= 1 && h <= 0xFFFFFFFCu ? (u64(h) + 3) / 4 : 1;
        return bw * bh * element_bytes;
    }
    u64 size = u64(w ? w : 1) * (h ? h : 1) * element_bytes;
    return size > element_bytes ? size : element_bytes;
}

u32 half(u32 side) {
    return side > 1 ? side / 2 : 1;
}

// One more than the index of the highest bit of the largest side: the levels a full chain has.
u32 full_chain_levels(u32 largest) {
    // A side of 5 goes 5, 2, 1, which makes 3 levels.
    u32 levels = 1;
    while (largest > 1) {
        largest /= 2;
        ++levels;
    }
    return levels;
}

bool refuse(RenderTexture& texture, const char** error, const char* message) {
    texture.data.clear();
    if (error)
        *error = message;
    return false;
}

} // namespace

bool dds_texture_format(const DdsHeader& header, RenderTexture& texture, bool& block_compressed) {
    struct Compressed {
        u32 four_cc;
        u32 code;
    };
    static constexpr Compressed compressed[] = {
        {four_cc('D', 'X', 'T', '1'), pixel_format_bc1},
        {four_cc('D', 'X', 'T', '3'), pixel_format_bc2},
        {four_cc('D', 'X', 'T', '5'), pixel_format_bc3},
        {four_cc('A', 'T', 'I', '1'), pixel_format_bc4},
        {four_cc('A', 'T', 'I', '2'), pixel_format_bc5},
    };
    for (const Compressed& format : compressed) {
        if (header.four_cc == format.four_cc) {
            texture.pixel_format = format.code;
            return true;
        }
    }
    // Direct3D format numbers in the four-character field.
    struct Numbered {
        u32 number;
        u32 code;
    };
    static constexpr Numbered numbered[] = {
        {111, pixel_format_r16f},
        {113, pixel_format_r16g16b16a16f},
        {116, pixel_format_r32g32b32a32f},
    };
    u32 code = pixel_format_none;
    for (const Numbered& format : numbered)
        if (header.four_cc == format.number)
            code = format.code;
    // The channel masks count only when no format number matched.
    if (code == pixel_format_none) {
        if (header.rgb_bit_count == 32 && header.red_mask == 0xFF0000u &&
            header.green_mask == 0xFF00u && header.blue_mask == 0xFFu &&
            (header.alpha_mask == 0xFF000000u || header.alpha_mask == 0))
            code = pixel_format_r8g8b8a8;
        else if (header.red_mask == 0xFFFFu && !header.green_mask && !header.blue_mask &&
                 !header.alpha_mask)
            code = pixel_format_r16_unorm;
        else if (header.red_mask == 0xFFFFu && header.green_mask == 0xFFFFu && !header.blue_mask &&
                 !header.alpha_mask)
            code = pixel_format_r16g16f;
        else
            return false;
    }
    texture.pixel_format = code;
    block_compressed = false;
    return true;
}

u64 dds_surfaces_size(u32 width, u32 height, u32 depth, u32 faces, u32 mips, u32 element_bytes,
                      bool block_compressed) {
    u64 total = 0;
    for (u32 face = 0; face < faces; ++face) {
        u32 w = width, h = height, d = depth ? depth : 1;
        for (u32 level = 0; level < mips; ++level) {
            // The depth slices of a level are equal in size, so one is sized and multiplied: a 4
            // by 4 by 4 volume at 4 bytes a texel with 3 levels gives 256 + 32 + 4 = 292.
            total += surface_size(w, h, element_bytes, block_compressed) * d;
            w = half(w);
            h = half(h);
            d = half(d);
        }
    }
    return total;
}

bool read_dds_texture(RenderTexture& texture, InputArchive& archive, Allocator& allocator,
                      const char** error) {
    texture.data.clear();
    // The file stores its words little-endian whatever the byte order of the data around it.
    u8 bytes[4 + sizeof(DdsHeader)];
    if (!archive.read(bytes, sizeof bytes))
        return refuse(texture, error, "the DDS header is cut short");
    if (read_le32(bytes) != dds_magic)
        return refuse(texture, error, "the data does not start with the DDS magic");
    DdsHeader header;
    // The struct is 31 u32 fields without padding, so word i after the magic is field i, and
    // read_le32 puts it in host order.
    u32* words = reinterpret_cast<u32*>(&header);
    for (u32 i = 0; i < sizeof(DdsHeader) / 4; ++i)
        words[i] = read_le32(bytes + 4 + 4 * i);

    // Must start as true: dds_texture_format clears it for uncompressed formats but does not set
    // it for compressed ones.
    bool block_compressed = true;
    if (!dds_texture_format(header, texture, block_compressed))
        return refuse(texture, error, "the DDS pixel format is not one the engine knows");
    if (header.width == 0 || header.height == 0)
        return refuse(texture, error, "the DDS image has a width or height of 0");

    u32 faces = 1, depth = 1;
    u32 largest = header.width > header.height ? header.width : header.height;
    u32 side_limit = largest_side;
    // The cube flag wins over the volume flag, and header.depth is then ignored.
    if (header.caps2 & dds_caps2_cube_map) {
        if ((header.caps2 & dds_caps2_all_faces) != dds_caps2_all_faces)
            return refuse(texture, error, "the DDS cube map lacks some of its six faces");
        texture.image_type = 2;
        faces = 6;
    } else if (header.caps2 & dds_caps2_volume) {
        if (header.depth == 0)
            return refuse(texture, error, "the DDS volume has a depth of 0");
        texture.image_type = 1;
        depth = header.depth;
        // Depth joins the largest side, so it is held to the volume limit and can lengthen the mip
        // chain: 4 by 4 by 16 allows 5 levels.
        largest = largest > depth ? largest : depth;
        side_limit = largest_volume_side;
    } else {
        texture.image_type = 0;
    }
    if (largest > side_limit)
        return refuse(texture, error, "the DDS image is larger than a device allows");
    u32 mips = header.mip_count ? header.mip_count : 1;
    // This check has to come before the size sum, whose loop runs once per level for a count taken
    // straight from the file.
    if (mips > full_chain_levels(largest))
        return refuse(texture, error, "the DDS image has more mip levels than its size allows");

    u32 element_bytes = pixel_format_block_bytes(texture.pixel_format);
    u64 total = dds_surfaces_size(header.width, header.height, depth, faces, mips, element_bytes,
                                  block_compressed);
    // Comparing before allocating keeps a short file that states huge sides from causing a large
    // allocation.
    if (total > archive.bytes_left())
        return refuse(texture, error, "the DDS surfaces are cut short");
    // One pointer per surface: a cube with 3 levels has 18, a volume of depth 5 with 3 levels has
    // 5 + 2 + 1 = 8.
    u32 surfaces = texture.image_type == 1 ? 0 : faces * mips;
    if (texture.image_type == 1) {
        for (u32 level = 0, d = depth; level < mips; ++level, d = half(d))
            surfaces += d;
    }
    u8* block = static_cast<u8*>(allocator.allocate(total, 16).pointer);
    if (!block || !texture.data.resize(surfaces)) {
        allocator.deallocate(block);
        return refuse(texture, error, "no memory for the DDS surfaces");
    }
    // No data pointer refers to the block yet, so a failed read must free it here or it would be
    // lost.
    if (!archive.read(block, total)) {
        allocator.deallocate(block);
        return refuse(texture, error, "the DDS surfaces are cut short");
    }

    // Offsets follow the order of the file. An 8 by 8 image with 8-byte blocks and 4 levels has
    // surfaces of 32, 8, 8 and 8 bytes, at offsets 0, 32, 40 and 48.
    u64 offset = 0;
    u32 index = 0;
    if (texture.image_type == 1) {
        u32 w = header.width, h = header.height, d = depth;
        for (u32 level = 0; level < mips; ++level) {
            u64 size = surface_size(w, h, element_bytes, block_compressed);
            for (u32 slice = 0; slice < d; ++slice, offset += size)
                texture.data[index++] = reinterpret_cast<u64>(block + offset);
            w = half(w);
            h = half(h);
            d = half(d);
        }
    } else {
        for (u32 face = 0; face < faces; ++face) {
            u32 w = header.width, h = header.height;
            for (u32 level = 0; level < mips; ++level) {
                texture.data[index++] = reinterpret_cast<u64>(block + offset);
                offset += surface_size(w, h, element_bytes, block_compressed);
                w = half(w);
                h = half(h);
            }
        }
    }
    // The size fields change only once the surfaces are read; a refusal leaves them alone, though
    // it may come after pixel_format and image_type were set.
    texture.width = header.width;
    texture.height = header.height;
    texture.depth = texture.image_type == 1 ? depth : faces;
    texture.mip_levels = mips;
    return true;
}

} // namespace korvalin
