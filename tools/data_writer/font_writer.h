// "font" resources (version 5): the header {u32 version, f32 font_size, line_height, base_line,
// u_scale, v_scale, two reserved words, the default glyph}, u32 G and G records {u32 code point,
// glyph}, u32 K and K records {u64 previous << 32 | current, f32 amount}; a glyph is seven f32 x,
// y, width, height, x_offset, y_offset, advance. Every field but the version in the byte order
// asked for.
//
// From text, statements one a line (statements.h), in one of two forms. Listed glyphs:
//
//   font_size S  line_height H  base_line B     one statement each (line_height: S, base_line: 0
//                                               when absent)
//   texture W H                                 the texture's size: u_scale 1/W, v_scale 1/H
//                                               (1 and 1 when absent)
//   default X Y W H XOFF YOFF ADVANCE           the default glyph (all 0 when absent)
//   glyph CODE X Y W H XOFF YOFF ADVANCE        a glyph; CODE decimal, 0x.. or U+..
//   kerning CODE CODE AMOUNT                    a pair, previous first
//   version N                                   the version word (5 when absent)
//
// Baked from a TrueType file with stb_truetype:
//
//   ttf PATH                 the font file (relative paths start at base_directory)
//   size PIXELS              the font_size: the pixel height of the baked glyphs
//   characters FIRST-LAST... code point ranges to bake (32-126 when absent)
//   texture W H              the glyph texture's size (256 256 when absent)
//
// A baked font's default glyph is its "?" and its kerning every non-zero pair among the baked
// characters; write_font_texture gives the glyph texture: white, the coverage in alpha, as a
// "texture" resource (rgba8, one level) for the gui material that draws the text.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement, wrong word counts, glyphs that do not fit the texture, a font file that does not
// read).
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

struct FontGlyph {
    uint32_t code_point = 0;
    float x = 0, y = 0, width = 0, height = 0, x_offset = 0, y_offset = 0, advance = 0;
};

struct FontDescription {
    uint32_t version = 5;
    float font_size = 0, line_height = 0, base_line = 0, u_scale = 1, v_scale = 1;
    FontGlyph default_glyph;
    std::vector<FontGlyph> glyphs;
    std::vector<std::pair<uint64_t, float>> kerning; // previous << 32 | current
};

std::string font_resource(const FontDescription& font, ByteOrder order = ByteOrder::little);
// The description either form of the text gives (a baked one reads and bakes the font file).
FontDescription read_font(const std::string& text, const std::string& base_directory);
std::string write_font(const std::string& text, const std::string& base_directory,
                       ByteOrder order = ByteOrder::little);
// The baked glyph texture of a baked font's text; std::invalid_argument for listed glyphs.
std::string write_font_texture(const std::string& text, const std::string& base_directory);

} // namespace korvalin::data_writer
