// "shading_environment" resources from text, statements one a line (statements.h):
//
//   version N                        the version word (8 unless given)
//   byte_order big                   every count and word byte-swapped (value blocks stay as
//                                    written, little-endian)
//   material_resource NAME           the "material" resource whose materials are cloned
//   variable NAME TYPE [count=N] [offset=N|offset=none]
//                                    TYPE: scalar, vector2, vector3, vector4, matrix4x4, their
//                                    _array forms, resource or none (codes 0 to 11); count 1
//                                    unless given (none: 0); storage follows the previous
//                                    variable's unless offset places it (none: no storage)
//   context NAME [size=N] [factors=N] a context; its block is the variables' storage (size
//                                    bytes when given), its factors one per variable, each 1
//                                    (factors=N writes N of them)
//   value VARIABLE V...              the last context's floats for the variable, from its start
//   texture VARIABLE [INDEX] NAME    the last context's texture of element INDEX (0), "none": 0
//   factor VARIABLE F                the last context's factor for the variable
//   link MATERIAL PARAMETER VARIABLE a material parameter that takes the variable's value
//   export VARIABLE CONSTANT [slot=N] a shader constant; slots count values from 0 and resources
//                                    from 1, in export order, unless given
//   keep_order                       contexts written as listed, not sorted by name
//
// Names are IdHash32 ids ("#" and 8 hexadecimal digits: that id), resources IdHash64 ids; a
// VARIABLE is a variable's name, or "@N" for index N as written (whether or not it exists).
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement or type, a value before the first context, a variable named twice or not at all,
// values past the variable's storage).
#pragma once

#include "tools/data_writer/data_writer.h"

#include <string>

namespace korvalin::data_writer {

std::string write_shading_environment(const std::string& text);

} // namespace korvalin::data_writer
