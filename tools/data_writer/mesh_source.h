// Mesh sources for unit descriptions: interleaved vertices (position, normal, texture
// coordinate: 8 floats, 32 bytes apiece) and triangle indices, from Wavefront OBJ text, a
// generated box or a convex mesh's cooking text, with the bounds a unit mesh stores.
//
// Tool code: std::invalid_argument naming the line for OBJ text that cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

struct MeshSource {
    static constexpr uint32_t floats_per_vertex = 8;

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    float bounds[7] = {}; // min x, y, z, max x, y, z, radius about the origin
};

// Vertices v, texture coordinates vt and normals vn, and faces f of three or more corners
// (v, v/vt, v//vn or v/vt/vn; negative numbers count back from the last), each made a fan of
// triangles. A corner without a normal takes its face's; without a coordinate (0, 0). Equal
// corners share a vertex. Other statements are ignored.
MeshSource obj_mesh(const std::string& text);
// A box of those sizes centred on the origin: four vertices per face, with its normal and the
// face's corners at texture coordinates 0 and 1.
MeshSource box_mesh(float size_x, float size_y, float size_z);
// The faces of a convex mesh's cooking text (physics_cooking.h), each flat with its own normal
// and made a fan of triangles, so a body and its drawing come from one file. Texture coordinates
// are the face's position on the two axes it turns least from. Text that cannot be cooked is
// refused as cooking refuses it.
MeshSource convex_mesh(const std::string& text);

} // namespace korvalin::data_writer
