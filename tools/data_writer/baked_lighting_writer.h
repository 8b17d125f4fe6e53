// The "baked_lighting" resource from text, statements one a line (statements.h):
//
//   unit LEVEL_ID                  the unit the level spawned with that id (a whole number)
//   stream MESH COLOUR... [repeat=N]
//                                  a colour stream for the unit's mesh of that index: the colours
//                                  as 8 hexadecimal digits AARRGGBB, the list repeated N times
//
// Written as the engine reads it in place (baked_lighting_resource.h): the header, the units
// with their streams, each stream a vertex stream description of 4-byte elements and its data.
// The descriptions' handles and data pointers are left for the load to fill.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_baked_lighting(const std::string& text);

} // namespace korvalin::data_writer
