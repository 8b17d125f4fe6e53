/*
 * Reads a font's metrics, glyph table and kerning table from an archive and answers layout queries
 * from them. load_font_resource builds the object and drops it again when read reports a fault, so
 * a font handed out has passed the checks, among them a positive font_size, which glyph_quad
 * divides by. Lookups fall back to the default glyph and to a kerning of 0 and so do not fail.
 */
#include "render_objects/font_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

// A u32 code point and the 28 bytes of a Glyph; below, a u64 key and an f32.
constexpr u64 glyph_record_bytes = 32;
constexpr u64 kerning_record_bytes = 12;

u32 buckets_for(u32 count) {
    // Leaves roughly a quarter of the buckets free: 100 entries get 137, while 10 get the minimum
    // of 26.
    return std::max(26u, u32(f32(count) * 1.37f));
}

} // namespace

FontResource::FontResource(Allocator& allocator) : glyphs(allocator), kerning(allocator) {}

const char* FontResource::read(InputArchive& archive) {
    u32 version = 0;
    archive.read(&version, sizeof version); // any version is accepted, and never swapped
    f32 head[5];
    archive.read_values(head, 5);
    archive.read_values(reserved, 2);
    archive.read_seven_u32(default_glyph);
    font_size = head[0], line_height = head[1], base_line = head[2];
    u_scale = head[3], v_scale = head[4];
    if (archive.failed())
        return "its header is cut short";
    // Every size below divides by it.
    if (!(font_size > 0.0f) || !std::isfinite(font_size))
        return "its font_size is not a positive finite number";

    u32 glyph_count = archive.read_u32();
    // The count is held against the bytes left before it sizes the map, so a wild count cannot ask
    // for a huge table.
    if (archive.failed() || !archive.fits(glyph_count, glyph_record_bytes))
        return "its glyph table runs past its bytes";
    if (!glyphs.rehash(buckets_for(glyph_count)))
        return "there is no memory for its glyphs";
    for (u32 i = 0; i < glyph_count; ++i) {
        u32 code_point = archive.read_u32();
        Glyph glyph;
        archive.read_seven_u32(glyph);
        if (!glyphs.set(code_point, glyph))
            return "there is no memory for its glyphs";
    }

    u32 pair_count = archive.read_u32();
    if (archive.failed() || !archive.fits(pair_count, kerning_record_bytes))
        return "its kerning table runs past its bytes";
    if (!kerning.rehash(buckets_for(pair_count)))
        return "there is no memory for its kerning";
    for (u32 i = 0; i < pair_count; ++i) {
        u64 key = archive.read_value<u64>();
        f32 amount = archive.read_value<f32>();
        if (!kerning.set(key, amount))
            return "there is no memory for its kerning";
    }
    return archive.failed() ? "its tables cannot be read" : nullptr;
}

const Glyph& FontResource::glyph(u32 code_point) const {
    const Glyph* found = glyphs.get(code_point);
    return found ? *found : default_glyph;
}

f32 FontResource::kerning_of(u32 previous, u32 current) const {
    // The cast comes before the shift, as shifting a u32 by 32 is undefined. The order matters:
    // (65, 86) and (86, 65) are different keys.
    const f32* found = kerning.get(u64(previous) << 32 | current);
    return found ? *found : 0.0f;
}

GlyphQuad FontResource::glyph_quad(u32 previous, u32 current, f32& pen_x, f32 pen_y,
                                   f32 size) const {
    // Offsets run down from the line's top while gui y runs up. With base_line 24, y_offset 4 and
    // height 20 the quad's lower edge is 24 - 4 - 20 = 0, right on the pen.
    const Glyph& g = glyph(current);
    f32 k = kerning_of(previous, current);
    f32 s = size / font_size;
    GlyphQuad quad;
    quad.min = {(g.x_offset + k) * s + pen_x, 0.0f,
                (base_line - g.y_offset - g.height) * s + pen_y};
    quad.max = {quad.min.x + g.width * s, 0.0f, quad.min.z + g.height * s};
    quad.uv_min[0] = g.x * u_scale;
    quad.uv_min[1] = g.y * v_scale;
    quad.uv_max[0] = quad.uv_min[0] + g.width * u_scale;
    quad.uv_max[1] = quad.uv_min[1] + g.height * v_scale;
    // At size 16 in a font of size 32, an advance of 18 with kerning -2 moves the pen by 8.
    pen_x += (g.advance + k) * s;
    return quad;
}

void* load_font_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext*, const EntryProperties*) {
    auto* font = make_object<FontResource>(allocator, allocator);
    if (!font)
        return nullptr;
    // A refused font is deleted here, so the caller gets null and owns nothing.
    if (const char* fault = font->read(archive)) {
        log_info("font", "font %s refused: %s", IdHash64::to_string(IdHash64(name ? *name : 0)),
                 fault);
        delete_object(allocator, font);
        return nullptr;
    }
    return font;
}

void unload_font_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<FontResource*>(data));
}

} // namespace korvalin
