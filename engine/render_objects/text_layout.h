// Text layout over a FontResource: the one layout that draws text, measures it and wraps it, so
// that measured and drawn text agree. Text comes as code points (utf8_to_code_points); each code
// point is one glyph quad, laid after the one before it with their pair's kerning, and the letter
// spacing (in gui units, not scaled by the size) follows every glyph.
//
// Pure functions of their arguments: any thread. Nothing fails; word wrapping takes the thread's
// temporary memory for its sets and lines and hands each line to the caller as it is found.
#pragma once

#include "render_objects/font_resource.h"
#include "renderer/twins/gui_messages.h"

namespace korvalin {

struct TextPlacement {
    f32 x = 0.0f, y = 0.0f; // the pen's start; y is the baseline
    f32 depth = 0.0f;
    f32 size = 0.0f;
    f32 letter_spacing = 0.0f;
    u32 colour = 0xFFFFFFFFu;
};

// Six vertices per code point into out (room for 6 x count): two triangles, bottom-left,
// top-left, bottom-right and bottom-right, top-left, top-right, each with the normal (0, -1, 0).
void write_text_vertices(const FontResource& font, const u32* code_points, u32 count,
                         const TextPlacement& placement, GuiVertex* out);

struct TextExtents {
    f32 min_x, min_y, max_x, max_y; // the union of the glyph quads; (0, 0) for no text
    f32 pen_x, pen_y;               // after the last glyph's letter spacing
    f32 line_height;
};
TextExtents measure_text(const FontResource& font, const u32* code_points, u32 count,
                         const TextPlacement& placement);

// True for no text; false when the font has no glyphs or lacks one of them (the default glyph
// does not count).
bool has_all_glyphs(const FontResource& font, const u32* code_points, u32 count);

// The character sets of word wrapping, as code points.
struct WrapRules {
    struct Set {
        const u32* code_points = nullptr;
        u32 count = 0;
        bool holds(u32 c) const;
    };
    Set preferred_breaks; // a line may end after one; the last in the line wins
    Set fallback_breaks;  // the same, when the line has no preferred break
    Set line_breaks;      // ends the line at once; part of no line
    Set no_line_start;
    Set no_line_end;
};

// Receives each line: its code points and whether it ended at a soft wrap.
using WrapLine = void (*)(void* user, const u32* code_points, u32 count, bool soft);

// Breaks the text into lines no wider than width (a line holds at least one character), at
// placement's size and letter spacing; a text ending in a line break gives no empty last line.
void wrap_text(const FontResource& font, const u32* code_points, u32 count,
               const TextPlacement& placement, f32 width, const WrapRules& rules, WrapLine line,
               void* user);

} // namespace korvalin
