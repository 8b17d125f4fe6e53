// The cooked forms of triangle meshes, convex meshes and height fields: what the data tools write
// and the layer reads back at run time. All three are little-endian and start with a four-byte
// tag and a version; every count is checked against the bytes that follow before anything is
// built, so a damaged blob is refused, never read past.
//
// Triangle mesh:  tag, version, flags (triangle_flag_*), vertex count, triangle count;
//                 vertices (3 f32 each); indices (3 per triangle, u16 with
//                 triangle_flag_16bit_indices, else u32); with triangle_flag_materials one u16
//                 material index per triangle.
// Convex mesh:    tag, version, vertex count (4 to 256), polygon count, index count, local bounds
//                 (min xyz, max xyz); vertices (3 f32 each); polygons (plane a b c d as f32,
//                 u16 vertex count, u16 index base); indices (u8, into the vertices).
// Height field:   tag, version, rows, columns (2 or more each); rows x columns samples, row by
//                 row, each a HeightFieldSample.
//
// Constants and plain structs only; any thread.
#pragma once

#include <cstdint>

namespace korvalin::physx {

constexpr uint32_t cooked_tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t triangle_mesh_tag = cooked_tag('K', 'T', 'R', 'I');
constexpr uint32_t convex_mesh_tag = cooked_tag('K', 'C', 'V', 'X');
constexpr uint32_t height_field_tag = cooked_tag('K', 'H', 'F', 'D');
constexpr uint32_t cooked_version = 1;

constexpr uint32_t triangle_flag_16bit_indices = 1;
constexpr uint32_t triangle_flag_materials = 2;

constexpr uint32_t convex_max_vertices = 256;

// One height sample: the height in units of the shape's height scale, and two material indices
// (one per triangle of the cell); bit 7 of material0 is kept but chooses nothing: every cell is
// split along the same diagonal (height_field.h).
struct HeightFieldSample {
    int16_t height;
    uint8_t material0;
    uint8_t material1;
};
static_assert(sizeof(HeightFieldSample) == 4);

constexpr uint32_t triangle_mesh_header_bytes = 5 * 4;
constexpr uint32_t convex_mesh_header_bytes = 5 * 4 + 6 * 4;
constexpr uint32_t convex_polygon_bytes = 4 * 4 + 2 + 2;
constexpr uint32_t height_field_header_bytes = 4 * 4;

} // namespace korvalin::physx
