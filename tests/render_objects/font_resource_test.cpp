// The "font" resource as the writer makes it from a glyph list, and the text layout, measuring and
// word wrapping over it. The font: size 10, base line 8, a 100 x 50 texture; every glyph 4 wide
// and 6 high with advance 5, "W" 30 wide, and the pair (A, V) kerned by -1.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "render_objects/font_resource.h"
#include "render_objects/text_layout.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/font_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Writes a small font from one glyph list, loads the bytes as the font resource and checks the
// numbers that reading, layout, measuring and wrapping give. The expected values below are worked
// from the figures in this list, so changing an entry moves several of them. LoadedFont holds a
// loaded font for a scope, and the TextLayout fixture turns UTF-8 text into code points before it
// calls the layout functions, which take a pointer and a count. The damage cases cut or alter the
// written bytes, or write a bad size, and expect a null font and a log message.
const char* const font_text = "font_size 10\n"
                              "line_height 12\n"
                              "base_line 8\n"
                              "texture 100 50\n"
                              "default 90 40 4 6 0 2 5\n"
                              "glyph 97 0 0 4 6 0 2 5\n"  // a
                              "glyph 98 10 0 4 6 0 2 5\n" // b
                              "glyph 99 20 0 4 6 0 2 5\n" // c
                              "glyph U+41 30 0 4 6 1 2 5\n"
                              "glyph U+56 40 0 4 6 0 2 5\n"
                              "glyph 32 50 0 0 0 0 0 5\n"   // space
                              "glyph 87 0 10 30 6 0 2 30\n" // W
                              "glyph 98 10 0 4 6 0 2 5\n"   // b again: the last one wins
                              "kerning U+41 U+56 -1\n";

// Loads in the constructor and unloads in the destructor with the same allocator. A refused load
// leaves font null, which the damage test looks for, so the destructor has to check it.
struct LoadedFont {
    // swap has to agree with the order the bytes were written in: true for the big-endian font,
    // false otherwise. The archive ends with the constructor while the font is used after it, so
    // the font must not depend on the archive.
    explicit LoadedFont(const std::string& bytes, bool swap = false) {
        InputArchive archive = test::memory_archive(bytes, default_allocator(), swap);
        u64 name = IdHash64("fonts/test").id;
        font = static_cast<FontResource*>(
            load_font_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
    }
    ~LoadedFont() {
        if (font)
            unload_font_resource(nullptr, font, default_allocator(), nullptr);
    }
    FontResource* font = nullptr;
};

// Copies out of the engine's Array so that tests get a vector with plain data() and size(). Empty
// text gives an empty vector.
std::vector<u32> code_points(const char* text) {
    Array<u32> out(default_allocator());
    utf8_to_code_points(text, out);
    return std::vector<u32>(out.begin(), out.end());
}

// Font distances scale by size over font_size: 20 over this font's 10 doubles them.
TextPlacement at_size(f32 size, f32 spacing = 0.0f) {
    TextPlacement p;
    p.size = size;
    p.letter_spacing = spacing;
    return p;
}

TEST(FontResource, ReadsTheWritersFontInEitherByteOrder) {
    for (auto order : {data_writer::ByteOrder::little, data_writer::ByteOrder::big}) {
        LoadedFont loaded(data_writer::write_font(font_text, "", order),
                          order == data_writer::ByteOrder::big);
        ASSERT_NE(loaded.font, nullptr);
        const FontResource& f = *loaded.font;
        EXPECT_EQ(f.font_size, 10.0f);
        EXPECT_EQ(f.line_height, 12.0f);
        EXPECT_EQ(f.base_line, 8.0f);
        // The scales turn texels into texture coordinates: 1 / 100 across and 1 / 50 down.
        EXPECT_FLOAT_EQ(f.u_scale, 0.01f);
        EXPECT_FLOAT_EQ(f.v_scale, 0.02f);
        // Eight glyph lines with 98 given twice leave seven; the default glyph is not counted.
        EXPECT_EQ(f.glyphs.size(), 7u) << "b is listed twice";
        EXPECT_EQ(f.glyph('W').width, 30.0f);
        EXPECT_EQ(f.glyph(0x263A).x, 90.0f) << "a code point without a glyph takes the default";
        EXPECT_EQ(f.kerning_of('A', 'V'), -1.0f);
        // A kerning pair is ordered, so listing (A, V) says nothing about (V, A), which gives 0.
        EXPECT_EQ(f.kerning_of('V', 'A'), 0.0f);
    }
}

TEST(FontResource, DamagedFontsAreRefusedNamingTheFont) {
    std::string whole = data_writer::write_font(font_text, "");
    // The size is overwritten in the parsed description and the font written from that, so these
    // two are well formed in all but font_size.
    data_writer::FontDescription unsized = data_writer::read_font(font_text, "");
    unsized.font_size = 0.0f;
    data_writer::FontDescription endless = unsized;
    endless.font_size = std::numeric_limits<float>::infinity();
    std::string many_glyphs = whole;
    // The count of 7 becomes 255, and 255 glyphs of 32 bytes are 8160 bytes, far more than follow.
    many_glyphs[60] = char(0xFF); // the glyph count's low byte: more glyphs than bytes
    struct Case {
        const char* what;
        std::string bytes;
        const char* why;
    };
    // The header takes 64 bytes and a glyph 32. A cut at 40 falls inside the header, one at 64 +
    // 32 x 3 leaves three of the seven glyphs, and the last 4 bytes belong to the kerning. The
    // third member is text the log message must contain.
    const Case cases[] = {
        {"cut in the header", whole.substr(0, 40), "header"},
        {"cut in the glyphs", whole.substr(0, 64 + 32 * 3), "glyph table"},
        {"glyph count past the bytes", many_glyphs, "glyph table"},
        {"cut in the kerning", whole.substr(0, whole.size() - 4), "kerning"},
        {"font size 0", data_writer::font_resource(unsized), "font_size"},
        {"font size infinite", data_writer::font_resource(endless), "font_size"},
    };
    for (const Case& c : cases) {
        // Made anew for each case and before the load, so a message from an earlier case cannot
        // satisfy this one.
        test::LogCapture log;
        LoadedFont loaded(c.bytes);
        EXPECT_EQ(loaded.font, nullptr) << c.what;
        EXPECT_TRUE(log.contains("refused")) << c.what;
        EXPECT_TRUE(log.contains(c.why)) << c.what;
    }
}

class TextLayout : public ::testing::Test {
protected:
    // A fatal failure here keeps googletest from running the test body, so the bodies may
    // dereference font() unchecked.
    void SetUp() override { ASSERT_NE(font(), nullptr); }
    const FontResource* font() const { return loaded.font; }

    std::vector<GuiVertex> layout(const char* text, const TextPlacement& p) const {
        std::vector<u32> cps = code_points(text);
        // write_text_vertices fills a buffer the caller provides, six vertices to a code point, so
        // vertex 6 x i opens the quad of code point i.
        std::vector<GuiVertex> out(cps.size() * 6);
        write_text_vertices(*font(), cps.data(), u32(cps.size()), p, out.data());
        return out;
    }
    TextExtents measure(const char* text, const TextPlacement& p) const {
        std::vector<u32> cps = code_points(text);
        return measure_text(*font(), cps.data(), u32(cps.size()), p);
    }

    // The two vectors run in parallel: soft[i] is true when the width ended lines[i], false when a
    // line feed or the end of the text did.
    struct Wrapped {
        std::vector<std::string> lines;
        std::vector<bool> soft;
    };
    Wrapped wrap(const char* text, f32 width, const char* preferred, const char* line_breaks,
                 f32 spacing = 0.0f) const {
        std::vector<u32> cps = code_points(text), p = code_points(preferred),
                         b = code_points(line_breaks);
        WrapRules rules;
        // The rules point into p and b rather than copy them, so both vectors have to live until
        // wrap_text returns.
        rules.preferred_breaks = {p.data(), u32(p.size())};
        rules.line_breaks = {b.data(), u32(b.size())};
        Wrapped out;
        wrap_text(
            *font(), cps.data(), u32(cps.size()), at_size(10.0f, spacing), width, rules,
            [](void* user, const u32* line, u32 count, bool soft) {
                // The callback has no captures, so its results go through the user pointer, which
                // is &out. The line is encoded back to UTF-8 at once, at most 4 bytes a code
                // point.
                auto& w = *static_cast<Wrapped*>(user);
                std::string text;
                for (u32 i = 0; i < count; ++i) {
                    char bytes[4];
                    text.append(bytes, utf8_encode(line[i], bytes));
                }
                w.lines.push_back(text);
                w.soft.push_back(soft);
            },
            &out);
        return out;
    }

    LoadedFont loaded{data_writer::write_font(font_text, "")};
};

TEST_F(TextLayout, EachCodePointIsOneQuadOnTheBaseline) {
    TextPlacement p = at_size(20.0f); // twice the font's size
    p.x = 100.0f, p.y = 50.0f, p.depth = 0.5f, p.colour = 0x80FF0000u;
    std::vector<GuiVertex> v = layout("ab", p);
    ASSERT_EQ(v.size(), 12u);
    // a: bottom at the baseline less (base_line - y_offset - height) x 2 = 0, 8 x 12 texels.
    const f32 expected[6][4] = {{100, 50, 0.0f, 0.12f},  {100, 62, 0.0f, 0.0f},
                                {108, 50, 0.04f, 0.12f}, {108, 50, 0.04f, 0.12f},
                                {100, 62, 0.0f, 0.0f},   {108, 62, 0.04f, 0.0f}};
    // A position is x, depth, height, so the second expected number is compared with position[2].
    // The bottom corners have the greater v, 6 texels x 0.02 = 0.12, because v grows downwards in
    // the texture.
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(v[i].position[0], expected[i][0]) << i;
        EXPECT_FLOAT_EQ(v[i].position[1], 0.5f) << i;
        EXPECT_FLOAT_EQ(v[i].position[2], expected[i][1]) << i;
        EXPECT_FLOAT_EQ(v[i].uv[0], expected[i][2]) << i;
        EXPECT_FLOAT_EQ(v[i].uv[1], expected[i][3]) << i;
        EXPECT_EQ(v[i].normal[1], -1.0f);
        EXPECT_EQ(v[i].colour, 0x80FF0000u);
    }
    EXPECT_FLOAT_EQ(v[6].position[0], 110.0f) << "b starts an advance of 5 x 2 further";
    EXPECT_FLOAT_EQ(v[6].uv[0], 0.1f);
}

TEST_F(TextLayout, MissingGlyphsKerningAndLetterSpacing) {
    // A code point without a glyph is drawn and measured with the default glyph.
    std::vector<GuiVertex> smiley = layout("\xE2\x98\xBA", at_size(10.0f));
    // The three bytes are one code point, U+263A; the default glyph's x of 90 x 0.01 gives 0.9.
    EXPECT_FLOAT_EQ(smiley[0].uv[0], 0.9f);
    std::vector<u32> cps = code_points("a\xE2\x98\xBA");
    // Drawing falls back to the default glyph, but here the fallback does not count as having one.
    EXPECT_FALSE(has_all_glyphs(*font(), cps.data(), u32(cps.size())));
    cps = code_points("abc");
    EXPECT_TRUE(has_all_glyphs(*font(), cps.data(), u32(cps.size())));
    EXPECT_TRUE(has_all_glyphs(*font(), nullptr, 0));

    // The pair (A, V): V starts k x size / font_size further right, and so does the pen.
    TextExtents plain = measure("AA", at_size(20.0f)), kerned = measure("AV", at_size(20.0f));
    std::vector<GuiVertex> av = layout("AV", at_size(20.0f)), aa = layout("AA", at_size(20.0f));
    // At scale 2 the second A starts at 10 + 1 x 2 = 12, and V at 10 - 1 x 2 = 8, which is 4 less.
    EXPECT_FLOAT_EQ(av[6].position[0] - aa[6].position[0], -2.0f - 2.0f)
        << "A has an x offset of 1 that V lacks";
    EXPECT_FLOAT_EQ(kerned.pen_x, plain.pen_x - 2.0f);

    // Letter spacing 2 at the font's size: the pen 6 further, the last quad 4 further.
    TextExtents tight = measure("abc", at_size(10.0f)), wide = measure("abc", at_size(10.0f, 2));
    // Spacing follows each of the three glyphs, 3 x 2 = 6 for the pen, but just two of them lie
    // before the last quad, 2 x 2 = 4.
    EXPECT_FLOAT_EQ(wide.pen_x - tight.pen_x, 6.0f);
    EXPECT_FLOAT_EQ((wide.max_x - wide.min_x) - (tight.max_x - tight.min_x), 4.0f);
}

TEST_F(TextLayout, ExtentsAreTheUnionOfTheQuads) {
    TextPlacement p = at_size(10.0f);
    p.x = 3.0f, p.y = 4.0f;
    // With no quads the extents are zero instead of the placement's position, while the pen stays
    // at its start.
    TextExtents empty = measure("", p);
    EXPECT_EQ(empty.min_x, 0.0f);
    EXPECT_EQ(empty.max_y, 0.0f);
    EXPECT_EQ(empty.pen_x, 3.0f);
    EXPECT_EQ(empty.pen_y, 4.0f);
    EXPECT_EQ(empty.line_height, 12.0f);
    TextExtents ab = measure("ab", p);
    // a covers 3 to 7 and b, one advance on, 8 to 12; the pen ends at 3 + 2 x 5 = 13. The bottom
    // is 4 + (8 - 2 - 6) = 4 and the top 6 above it.
    EXPECT_FLOAT_EQ(ab.min_x, 3.0f);
    EXPECT_FLOAT_EQ(ab.max_x, 12.0f);
    EXPECT_FLOAT_EQ(ab.min_y, 4.0f);
    EXPECT_FLOAT_EQ(ab.max_y, 10.0f);
    EXPECT_FLOAT_EQ(ab.pen_x, 13.0f);
}

TEST_F(TextLayout, WordWrapping) {
    struct Case {
        const char* what;
        const char* text;
        f32 width;
        const char* preferred;
        std::vector<std::string> lines;
        std::vector<bool> soft;
    };
    // Four glyphs advance 20 and a fifth ends at 24, past 22, hence "abca". With a break allowed,
    // the line ends behind the space, which stays on it. A glyph too wide still gets a line, so
    // wrapping moves on. A line feed at the very end adds no empty line.
    const Case cases[] = {
        {"empty text", "", 100, " ", {}, {}},
        {"two line feeds", "a\n\nb", 100, "", {"a", "", "b"}, {false, false, false}},
        {"a trailing line feed", "ab\n", 100, "", {"ab"}, {false}},
        {"a glyph wider than the width", "W", 10, "", {"W"}, {true}},
        {"space as the preferred break", "ab abc", 22, " ", {"ab ", "abc"}, {true, false}},
        {"no break: as many as fit", "abcabc", 22, " ", {"abca", "bc"}, {true, false}},
    };
    for (const Case& c : cases) {
        Wrapped w = wrap(c.text, c.width, c.preferred, "\n");
        EXPECT_EQ(w.lines, c.lines) << c.what;
        EXPECT_EQ(w.soft, c.soft) << c.what;
    }
}

} // namespace
} // namespace korvalin
