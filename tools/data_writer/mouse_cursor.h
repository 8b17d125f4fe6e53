// The "mouse_cursor" resource from text: statements one a line (statements.h).
//
//   size W H          the cursor's width and height in pixels
//   hot_spot X Y      the hot spot, counted from the top-left pixel (0 0 when absent)
//   row P P...        one row of W pixels, top row first, each 0xAARRGGBB as 8 hexadecimal
//                     digits (a leading "0x" is allowed)
//
// Written as the engine reads it: the five words width, height, hot spot x, hot spot y and the
// pixel byte count in the byte order asked for, then the pixels, each stored little-endian
// (blue, green, red, alpha), rows from the bottom row up.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement, a bad number or pixel, a row of another width, no size, or a row count other than
// the height).
#pragma once

#include "tools/data_writer/data_writer.h"

namespace korvalin::data_writer {

std::string write_mouse_cursor(const std::string& text, ByteOrder order = ByteOrder::little);

} // namespace korvalin::data_writer
