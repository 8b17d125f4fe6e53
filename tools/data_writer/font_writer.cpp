/*
 * Turns a text description of a font into the bytes of a font resource and, for a font baked from
 * a TrueType file, into its glyph texture. Parsing fills a font description and a bake request
 * side by side; a path in the request decides which of them counts. A listed font is written as
 * parsed, while a baked one is rasterized and measured with stb_truetype. Font and texture come
 * from separate calls that each parse and bake again, so both must be given the same text and base
 * directory for the glyph rectangles to match the pixels.
 */
#include "tools/data_writer/font_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/texture_writer.h"

#include <stb/stb_truetype.h>

#include <filesystem>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Takes U+HEX or a plain number: "U+41" is passed on as "0x41" and gives 65, the same as "65".
// Both forms are limited to 0x10FFFF, the last Unicode code point.
uint32_t code_point_of(const std::string& word) {
    if (word.size() > 2 && (word[0] == 'U' || word[0] == 'u') && word[1] == '+')
        return uint32_t(whole("0x" + word.substr(2), 0x10FFFF));
    return uint32_t(whole(word, 0x10FFFF));
}

// Writes seven floats and no code point, since the default glyph is stored without one; for a
// listed glyph the caller writes the code point first.
void put_glyph(std::string& out, const FontGlyph& g, ByteOrder order) {
    for (float value : {g.x, g.y, g.width, g.height, g.x_offset, g.y_offset, g.advance})
        put(out, value, order);
}

// What a baked font asks for.
struct BakeRequest {
    // Empty means a listed font; every caller tests this before baking.
    std::string path;
    float size = 0;
    // First and last code point of each range, both inclusive.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t width = 256, height = 256;
};

struct Baked {
    FontDescription font;
    RgbaImage image;
};

// Packs the ranges into one coverage bitmap, then derives metrics, kerning and the RGBA image from
// the same font data. The ranges must already be filled in, as no default is applied here.
Baked bake(const BakeRequest& request) {
    // Size starts at 0, so a text with a ttf but no size statement ends here.
    if (request.size <= 0)
        throw std::invalid_argument("a baked font needs a positive size");
    std::string ttf = read_file(request.path);
    // stb_truetype keeps this pointer instead of copying the file, so the string must live until
    // the last metric and kerning lookup.
    const auto* data = reinterpret_cast<const unsigned char*>(ttf.data());
    stbtt_fontinfo info;
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || !stbtt_InitFont(&info, data, offset))
        throw std::invalid_argument(request.path + " is no TrueType font");

    std::vector<unsigned char> coverage(size_t(request.width) * request.height);
    stbtt_pack_context pack;
    // One byte of coverage per pixel; stride 0 means rows follow each other without gaps, and the
    // 1 leaves a pixel of padding between glyphs.
    if (!stbtt_PackBegin(&pack, coverage.data(), int(request.width), int(request.height), 0, 1,
                         nullptr))
        throw std::invalid_argument("the glyph texture cannot be packed");
    Baked baked;
    FontDescription& font = baked.font;
    std::vector<uint32_t> baked_codes;
    bool fits = true;
    for (auto [first, last] : request.ranges) {
        // Both ends count: 32 to 126 gives 95 entries.
        std::vector<stbtt_packedchar> chars(last - first + 1);
        // After one range fails, the && skips packing the later ones. The loop below then reads
        // zeroed entries, which do no harm because the throw after packing discards them.
        fits = fits && stbtt_PackFontRange(&pack, data, 0, request.size, int(first),
                                           int(chars.size()), chars.data());
        for (uint32_t i = 0; i < chars.size(); ++i) {
            const stbtt_packedchar& c = chars[i];
            FontGlyph g;
            g.code_point = first + i;
            g.x = c.x0, g.y = c.y0;
            g.width = float(c.x1 - c.x0), g.height = float(c.y1 - c.y0);
            g.x_offset = c.xoff;
            g.y_offset = c.yoff; // from the baseline, made from the line's top below
            g.advance = c.xadvance;
            font.glyphs.push_back(g);
            baked_codes.push_back(g.code_point);
        }
    }
    // Comes before the throw so that the packer's own memory is released on failure too.
    stbtt_PackEnd(&pack);
    if (!fits)
        throw std::invalid_argument("the glyphs do not fit a " + std::to_string(request.width) +
                                    " x " + std::to_string(request.height) + " texture");

    // This scale maps ascent minus descent to the requested size. With ascent 1500, descent -500,
    // gap 100 and size 20 it is 0.01, so the base line is 15 and the line height 21; descent is
    // negative, hence the subtraction.
    float scale = stbtt_ScaleForPixelHeight(&info, request.size);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    font.font_size = request.size;
    font.base_line = float(ascent) * scale;
    font.line_height = float(ascent - descent + gap) * scale;
    font.u_scale = 1.0f / float(request.width);
    font.v_scale = 1.0f / float(request.height);
    for (FontGlyph& g : font.glyphs) {
        // stb_truetype measures up from the baseline as negative: an offset of -12 with a base
        // line of 15 becomes 3 below the line's top. The default glyph is copied after this step
        // so that it gets the corrected offset.
        g.y_offset += font.base_line;
        if (g.code_point == '?')
            font.default_glyph = g;
    }
    // Tries each ordered pair, a character with itself included, so the cost grows with the square
    // of the character count: 95 characters make 9025 lookups. Pairs without kerning are left out.
    for (uint32_t a : baked_codes) {
        for (uint32_t b : baked_codes) {
            int k = stbtt_GetCodepointKernAdvance(&info, int(a), int(b));
            // The left character sits in the high 32 bits and the right one in the low 32, the
            // same key the kerning statement builds. The amount is scaled from font units to
            // pixels.
            if (k != 0)
                font.kerning.emplace_back(uint64_t(a) << 32 | b, float(k) * scale);
        }
    }

    baked.image.width = request.width;
    baked.image.height = request.height;
    baked.image.pixels.resize(coverage.size() * 4);
    for (size_t i = 0; i < coverage.size(); ++i) {
        uint8_t* pixel = &baked.image.pixels[i * 4];
        // White everywhere with the coverage in alpha, so a glyph's shape lives in the alpha
        // channel alone.
        pixel[0] = pixel[1] = pixel[2] = 255;
        pixel[3] = coverage[i];
    }
    return baked;
}

// Reads either form; request.path is set for a baked font.
FontDescription read_text(const std::string& text, const std::string& base_directory,
                          BakeRequest& request) {
    FontDescription font;
    bool listed = false, line_height = false;
    // Joins the statement's name and remaining words into one list and insists on an exact count.
    // The words stay strings, because some of them are code points.
    auto numbers = [](Statement& s, size_t count) {
        std::vector<std::string> words;
        if (!s.name.empty())
            words.push_back(s.name);
        words.insert(words.end(), s.all.begin(), s.all.end());
        if (words.size() != count)
            throw std::invalid_argument(s.keyword + " takes " + std::to_string(count) + " words");
        return words;
    };
    // Reads seven words starting at the given index: 0 for the default glyph, 1 for a glyph whose
    // first word is its code point.
    auto glyph_from = [](const std::vector<std::string>& w, size_t at) {
        FontGlyph g;
        float* fields[] = {&g.x, &g.y, &g.width, &g.height, &g.x_offset, &g.y_offset, &g.advance};
        for (size_t i = 0; i < 7; ++i)
            *fields[i] = number(w[at + i]);
        return g;
    };
    for_each_statement(text, [&](Statement& s, int) {
        const std::string& k = s.keyword;
        if (k == "font_size") {
            font.font_size = number(numbers(s, 1)[0]);
        } else if (k == "line_height") {
            font.line_height = number(numbers(s, 1)[0]);
            line_height = true;
        } else if (k == "base_line") {
            font.base_line = number(numbers(s, 1)[0]);
        } else if (k == "texture") {
            auto w = numbers(s, 2);
            // The size serves both forms: it is the bitmap to pack into when baking, and it gives
            // the scales from pixels to texture coordinates when listing, such as 1/256 for a
            // width of 256.
            request.width = uint32_t(whole(w[0], 16384));
            request.height = uint32_t(whole(w[1], 16384));
            if (request.width == 0 || request.height == 0)
                throw std::invalid_argument("a texture has no size 0");
            font.u_scale = 1.0f / float(request.width);
            font.v_scale = 1.0f / float(request.height);
        } else if (k == "default") {
            font.default_glyph = glyph_from(numbers(s, 7), 0);
            listed = true;
        } else if (k == "glyph") {
            auto w = numbers(s, 8);
            FontGlyph g = glyph_from(w, 1);
            g.code_point = code_point_of(w[0]);
            font.glyphs.push_back(g);
            listed = true;
        } else if (k == "kerning") {
            auto w = numbers(s, 3);
            font.kerning.emplace_back(uint64_t(code_point_of(w[0])) << 32 | code_point_of(w[1]),
                                      number(w[2]));
            listed = true;
        } else if (k == "version") {
            font.version = uint32_t(whole(numbers(s, 1)[0], 0xFFFFFFFFu));
        } else if (k == "ttf") {
            std::filesystem::path path(s.name);
            // With an empty base directory a relative path stays as it is and resolves against the
            // working directory.
            if (path.is_relative() && !base_directory.empty())
                path = std::filesystem::path(base_directory) / path;
            request.path = path.string();
        } else if (k == "size") {
            request.size = number(numbers(s, 1)[0]);
        } else if (k == "characters") {
            // The expected count is one more than the words after the name, so it only matches
            // when a name is present; a bare "characters" is rejected.
            for (const std::string& range : numbers(s, s.all.size() + 1)) {
                std::vector<std::string> ends = split(range, '-');
                if (ends.size() > 2)
                    throw std::invalid_argument("a range is FIRST-LAST: " + range);
                uint32_t first = code_point_of(ends[0]);
                // "U+41-U+5A" gives 65 to 90, and a single "U+41" gives 65 to 65.
                uint32_t last = ends.size() == 2 ? code_point_of(ends[1]) : first;
                if (last < first)
                    throw std::invalid_argument("a range runs backwards: " + range);
                request.ranges.emplace_back(first, last);
            }
        } else {
            throw std::invalid_argument("unknown statement " + k);
        }
    });
    // Checked after the last statement, so the order of statements does not matter. Only default,
    // glyph and kerning mark a font as listed.
    if (!request.path.empty() && listed)
        throw std::invalid_argument("a font is baked or listed, not both");
    // The line height falls back to the font size here because font_size may come after other
    // statements. A baked font takes its line height from the TrueType metrics instead.
    if (request.path.empty() && !line_height)
        font.line_height = font.font_size;
    return font;
}

} // namespace

// The field order is the file layout. Each table is preceded by its count, and glyphs and kerning
// pairs keep the order of the description, without sorting.
std::string font_resource(const FontDescription& font, ByteOrder order) {
    std::string out;
    put(out, font.version, order);
    for (float value :
         {font.font_size, font.line_height, font.base_line, font.u_scale, font.v_scale})
        put(out, value, order);
    put(out, 0u, order);
    put(out, 0u, order);
    put_glyph(out, font.default_glyph, order);
    put(out, uint32_t(font.glyphs.size()), order);
    for (const FontGlyph& g : font.glyphs) {
        put(out, g.code_point, order);
        put_glyph(out, g, order);
    }
    put(out, uint32_t(font.kerning.size()), order);
    for (const auto& [key, amount] : font.kerning) {
        put(out, key, order);
        put(out, amount, order);
    }
    return out;
}

FontDescription read_font(const std::string& text, const std::string& base_directory) {
    BakeRequest request;
    FontDescription font = read_text(text, base_directory, request);
    if (request.path.empty())
        return font;
    // Printable ASCII when no characters are named. The texture writer below repeats this default,
    // and the two must stay equal or the glyph rectangles would no longer fit the texture.
    if (request.ranges.empty())
        request.ranges.emplace_back(32, 126);
    FontDescription baked = bake(request).font;
    // Of the values parsed into the description only the version is carried over; size, metrics,
    // scales and glyphs come from the bake.
    baked.version = font.version;
    return baked;
}

std::string write_font(const std::string& text, const std::string& base_directory,
                       ByteOrder order) {
    return font_resource(read_font(text, base_directory), order);
}

std::string write_font_texture(const std::string& text, const std::string& base_directory) {
    BakeRequest request;
    // The returned description is dropped; the call is made for the request it fills and for its
    // checks on the text.
    read_text(text, base_directory, request);
    if (request.path.empty())
        throw std::invalid_argument("only a baked font has a glyph texture");
    if (request.ranges.empty())
        request.ranges.emplace_back(32, 126);
    return texture_resource(dds_file(rgba_dds_image({bake(request).image}, 0, 1)), "");
}

} // namespace korvalin::data_writer
