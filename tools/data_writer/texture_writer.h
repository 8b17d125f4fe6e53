// "texture" resources: a DDS image followed by the u32 IdHash32 of the texture's category in the
// byte order asked for (the image itself is little-endian, as the file format is).
//
// From text, statements one a line (statements.h):
//
//   kind 2d|cube|volume      the image type (2d when absent)
//   format NAME              rgba8 (32-bit, stored blue, green, red, alpha), dxt1, dxt3, dxt5,
//                            ati1, ati2, r16f, rgba16f, rgba32f, r16 or rg16 (rgba8 when absent)
//   png PATH                 one RGBA image: the 2D texture, one cube face in order +x, -x, +y,
//                            -y, +z, -z, or one volume slice, front first; rgba8 only
//   size W H [D]             the size when the surfaces are given as bytes (D: volume depth)
//   surfaces hex DIGITS...   the bytes of every surface in file order (2D and cube: face by
//   surfaces file PATH       face, each face's levels from the largest; volume: level by level,
//                            each level's slices), checked against the size
//   mips N|all               levels in the image; from PNG images the smaller levels are made
//                            by averaging (all when absent for PNG images, 1 for surfaces)
//   category NAME            the category whose texture settings apply ("" when absent)
//   dds PATH                 a DDS file taken as it is (only category may go with it)
//
// Paths start at base_directory unless absolute.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement or format, PNG images of unequal sizes or a count the kind does not take, surfaces of
// the wrong size, more levels than the size allows).
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// One DDS image as the engine reads it.
struct DdsImage {
    std::string format = "rgba8"; // a name as in the text
    uint32_t kind = 0;            // 0 2D, 1 volume, 2 cube
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1; // volume slices
    uint32_t mips = 1;
    std::string surfaces; // every surface in file order
};

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // rows of width * 4 bytes (red, green, blue, alpha), top first
};

// The byte size of all surfaces of an image of that description.
uint64_t dds_surfaces_bytes(const DdsImage& image);
// The magic, the 124-byte header and the surfaces; std::invalid_argument when the surfaces are
// not the size the description needs or the format is unknown.
std::string dds_file(const DdsImage& image);
// An rgba8 image from RGBA images (one for 2D, six cube faces, or the volume's slices), its
// smaller levels made by averaging; mips 0 makes the whole chain.
DdsImage rgba_dds_image(const std::vector<RgbaImage>& images, uint32_t kind, uint32_t mips = 0);
// An RGBA image from PNG bytes; std::invalid_argument naming what when they do not decode.
RgbaImage decode_png(const std::string& png, const std::string& what);

// The resource: the DDS file, then the category's IdHash32.
std::string texture_resource(const std::string& dds, const std::string& category,
                             ByteOrder order = ByteOrder::little);
std::string write_texture(const std::string& text, const std::string& base_directory,
                          ByteOrder order = ByteOrder::little);

} // namespace korvalin::data_writer
