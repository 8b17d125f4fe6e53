// The "bones" resource from text: statements one a line (statements.h).
//
//   bone NAME      the next bone, in order
//   lod N          the next LOD level: how many bones are animated at that level (at most the
//                  bone count)
//
// Written little-endian as the engine reads it in place: bone count, LOD count, each bone's
// 32-bit name id, each level's bone count, then the bones' names, each ending in a zero byte.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_bones(const std::string& text);

} // namespace korvalin::data_writer
