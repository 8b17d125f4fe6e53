// Cooking of physics geometry from text into the cooked forms the physics layer reads
// (platform/physx/cooked_format.h). Each text is a list of statements, one a line; blank lines
// and lines starting with "#" are skipped.
//
// Triangle mesh:
//   vertex X Y Z                  appends a vertex
//   triangle A B C [material M]   appends a triangle over vertex indices; any material makes the
//                                 mesh carry one per triangle (0 where none is given)
//   indices 16|32                 the index width; by default 16 when the vertices allow it
// Convex mesh:
//   vertex X Y Z                  appends a vertex
//   polygon A B C...              a face over vertex indices, counter-clockwise seen from
//                                 outside; its plane comes from the vertices
//   box HX HY HZ                  the eight corners and six faces of a box with those half
//                                 extents, centred on the origin
// Height field:
//   row S S S...                  one row of samples, each H or H/M0/M1 (height, then the two
//                                 material bytes, 0 when absent); every row as long as the first
//
// Tool code: std::invalid_argument naming the line for text that cannot be cooked (an unknown
// statement, a bad number, an index past the vertices, rows of different lengths, no data).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// A convex mesh's text read into its vertices and polygons, checked as cooking checks it.
struct ConvexText {
    using Vertex = std::array<float, 3>;
    std::vector<Vertex> vertices;
    std::vector<std::vector<uint32_t>> polygons;
};
ConvexText read_convex_text(const std::string& text);

std::string cook_triangle_mesh(const std::string& text);
std::string cook_convex_mesh(const std::string& text);
std::string cook_height_field(const std::string& text);

} // namespace korvalin::data_writer
