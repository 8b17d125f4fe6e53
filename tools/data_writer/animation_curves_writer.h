// The "animation_curves" resource from text, statements one a line (statements.h):
//
//   curve NAME                   the curve the next parameters belong to
//   parameter NAME TYPE...       a parameter of the current curve with 1 to 4 values, each of
//                                the types float, vector2, vector3, vector4, matrix (16 numbers,
//                                row by row) or quaternion (x y z w)
//   key TIME NUMBER...           a key of the last parameter: its time, then every value's numbers
//                                in order; keys in time order
//
// Written little-endian as the engine reads it in place: the tag, the entry count, one 32-byte
// entry per parameter, then each parameter's keys, a time and the values, packed.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_animation_curves(const std::string& text);

} // namespace korvalin::data_writer
