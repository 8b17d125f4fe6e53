// The triangle box tree of a unit mesh, the block a mesh keeps in its unit's mesh extra data and
// that decals and surface queries search (the engine's renderer/twins/render_mesh_object.h reads
// it): u32 node count, u32 offset of the nodes, u32 offset of the items; nodes of 32 bytes {f32 min
// x, y, z, max x, y, z, i32 first, i32 end} in depth-first order, a leaf naming its items
// [first, end), an inner node -(the index after its subtree) and 0; items u32 {triangle index in
// bits 0-26, material index in bits 27-31}.
//
// Built by halving the triangles at the median of their centres along the longest axis of their
// box until a leaf holds at most leaf_size. Tool code: std::invalid_argument for an index past
// the positions, a material index above 31 or a triangle index past 27 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// positions: three floats per vertex; indices: three per triangle; materials: one per triangle.
std::string triangle_tree(const std::vector<float>& positions,
                          const std::vector<uint32_t>& indices,
                          const std::vector<uint32_t>& materials, uint32_t leaf_size);

} // namespace korvalin::data_writer
