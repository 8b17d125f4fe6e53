// The "surface_properties" resource from text (the engine's render_objects/
// surface_properties_resource.h reads it): the decal types of a world. One statement a line
// (statements.h); names become IdHash32 ids, and a name written "#" and 8 hexadecimal digits is
// that id itself.
//
//   materials RESOURCE             the "material" resource the types' materials come from
//   decal NAME material=MATERIAL [budget=BYTES] [sustain=SECONDS] [release=SECONDS]
//                                  a decal type, in the order given; budget 4800 (100 vertices),
//                                  sustain 10 and release 1 when absent
//   version N                      the version word (1 when absent)
//   count N                        the count word as written, for damaged data (the number of
//                                  types when absent)
//   byte_order little|big
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_surface_properties(const std::string& text);

} // namespace korvalin::data_writer
