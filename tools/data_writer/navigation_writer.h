// Navigation mesh blocks from text: vertices and convex polygons, one statement a line
// (statements.h). Neighbours are found by shared edges: two polygons that use the same two
// vertices for an edge name each other across it. The box tree over the polygons is balanced:
// each inner node splits its polygons at the median of their centres along the wider axis.
//
//   vertex X,Y,Z                    the next vertex (counted from 0 in the order given)
//   polygon A B C [D [E [F]]]        a polygon of those vertices, counter-clockwise about its
//                                    normal
//   grid COLUMNS ROWS [size=S] [origin=X,Y,Z]
//                                    a grid of square polygons on a plane of constant z, with
//                                    its own vertices: cells row by row from origin (0,0,0),
//                                    S (1) wide
//
// Tool code: std::invalid_argument naming the line for what cannot be read or written (an edge
// used by three polygons, a vertex index past the vertices, more than 65,535 of either).
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string navigation_block(const std::string& text);

} // namespace korvalin::data_writer
