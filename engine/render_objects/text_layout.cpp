/*
 * Walks code points with a pen and lets FontResource::glyph_quad place each glyph. That call also
 * moves the pen it is given, and the letter spacing is added after it. Drawing, measuring and
 * wrapping repeat this same step with the same previous code point for kerning, 0 at the start of
 * a text or line, so a change to the step in one must be made in the others.
 */
#include "render_objects/text_layout.h"

#include <algorithm>
#include <cfloat>

namespace korvalin {

namespace {

void put_vertex(GuiVertex& v, f32 x, f32 depth, f32 y, u32 colour, f32 u, f32 tv) {
    v = {{x, depth, y}, {0.0f, -1.0f, 0.0f}, colour, {u, tv}};
}

} // namespace

void write_text_vertices(const FontResource& font, const u32* code_points, u32 count,
                         const TextPlacement& p, GuiVertex* out) {
    f32 pen_x = p.x;
    for (u32 i = 0; i < count; ++i, out += 6) {
        GlyphQuad q =
            font.glyph_quad(i ? code_points[i - 1] : 0, code_points[i], pen_x, p.y, p.size);
        pen_x += p.letter_spacing;
        const f32 x0 = q.min.x, y0 = q.min.z, x1 = q.max.x, y1 = q.max.z;
        const f32 u0 = q.uv_min[0], v0 = q.uv_min[1], u1 = q.uv_max[0], v1 = q.uv_max[1];
        // The lower edge y0 pairs with v1 and the upper edge y1 with v0, as the texture's v runs
        // opposite to the gui's y.
        put_vertex(out[0], x0, p.depth, y0, p.colour, u0, v1);
        put_vertex(out[1], x0, p.depth, y1, p.colour, u0, v0);
        put_vertex(out[2], x1, p.depth, y0, p.colour, u1, v1);
        put_vertex(out[3], x1, p.depth, y0, p.colour, u1, v1);
        put_vertex(out[4], x0, p.depth, y1, p.colour, u0, v0);
        put_vertex(out[5], x1, p.depth, y1, p.colour, u1, v0);
    }
}

TextExtents measure_text(const FontResource& font, const u32* code_points, u32 count,
                         const TextPlacement& p) {
    // The font's line height is scaled from its own size to the requested one: a line height of 40
    // at font size 32 gives 20 at size 16.
    TextExtents e{0.0f, 0.0f, 0.0f, 0.0f, p.x, p.y, font.line_height * p.size / font.font_size};
    if (count == 0)
        return e;
    // Reversed limits, so that the first quad replaces all four whatever its sign.
    e.min_x = e.min_y = FLT_MAX;
    e.max_x = e.max_y = -FLT_MAX;
    for (u32 i = 0; i < count; ++i) {
        GlyphQuad q =
            font.glyph_quad(i ? code_points[i - 1] : 0, code_points[i], e.pen_x, e.pen_y, p.size);
        e.pen_x += p.letter_spacing;
        e.min_x = std::min(e.min_x, q.min.x);
        e.min_y = std::min(e.min_y, q.min.z);
        e.max_x = std::max(e.max_x, q.max.x);
        e.max_y = std::max(e.max_y, q.max.z);
    }
    return e;
}

bool has_all_glyphs(const FontResource& font, const u32* code_points, u32 count) {
    if (count == 0)
        return true;
    if (font.glyphs.empty())
        return false;
    for (u32 i = 0; i < count; ++i) {
        if (!font.has_glyph(code_points[i]))
            return false;
    }
    return true;
}

bool WrapRules::Set::holds(u32 c) const {
    for (u32 i = 0; i < count; ++i) {
        if (code_points[i] == c)
            return true;
    }
    return false;
}

// Fills each line until a glyph passes wrap_width, then ends it at the best break seen. Break
// positions are the index of the next line's first character, and a value equal to start means
// none was found.
void wrap_text(const FontResource& font, const u32* text, u32 count, const TextPlacement& p,
               f32 wrap_width, const WrapRules& rules, WrapLine line, void* user) {
    u32 start = 0, current = 0, preferred = 0, fallback = 0, previous = 0;
    f32 width = 0.0f;
    auto restart = [&](u32 at) {
        start = current = preferred = fallback = at;
        width = 0.0f;
        previous = 0;
    };
    while (current < count) {
        u32 c = text[current];
        if (rules.line_breaks.holds(c)) {
            line(user, text + start, current - start, false);
            restart(current + 1);
            continue;
        }
        // Noted before the width test, so a break character that itself overflows still ends its
        // line: if the space in "ab cd" is too wide, the line is "ab " and the next starts at c.
        if (rules.preferred_breaks.holds(c))
            preferred = current + 1;
        if (rules.fallback_breaks.holds(c))
            fallback = current + 1;
        font.glyph_quad(previous, c, width, 0.0f, p.size);
        if (width > wrap_width) {
            // Steps back while the characters on either side of b may not be parted. If ")" may
            // not start a line and overflows in "abc)", b goes from 3 to 2, giving "ab" and "c)".
            // Reaching start drops these rules and breaks at current.
            u32 b = current;
            while (b > start &&
                   (rules.no_line_end.holds(text[b - 1]) || rules.no_line_start.holds(text[b])))
                --b;
            if (b == start)
                b = current;
            if (b == start)
                b = start + 1; // a line holds at least one character
            u32 end = preferred != start ? preferred : fallback != start ? fallback : b;
            line(user, text + start, end - start, true);
            // Scanning resumes at end, which may lie before current, so the characters after the
            // break are measured again. As end is always past start, the loop moves on.
            restart(end);
            continue;
        }
        // Added after the width test, so the spacing behind a line's last glyph does not count
        // against its width.
        width += p.letter_spacing;
        previous = c;
        ++current;
    }
    if (current != start)
        line(user, text + start, current - start, false);
}

} // namespace korvalin
