// FontResource: a loaded "font": where each glyph lies in the font's texture, its offsets and
// advance, and pair kerning. The texture itself is not part of the font; the gui material a text
// call names supplies it.
//
// File, version 5 (any version is accepted), each field in the data's byte order but the
// version: f32 font_size, line_height, base_line, u_scale, v_scale; two reserved words; the
// default glyph; u32 G and G records {u32 code point, glyph}; u32 K and K records {u64 key =
// previous << 32 | current, f32 amount}. A glyph is seven f32: x, y, width, height (texels, also
// its size in font units), x_offset, y_offset (from the pen, y measured down from the top of the
// line) and advance. Repeated code points or pairs: the last one wins.
//
// Ownership: the resource manager owns a loaded font through the type's callbacks, which run on
// the loader thread (load) and the main thread (unload); once loaded it is read-only and may be
// read from any thread. Failure: the data is outside input. A font whose tables do not lie inside
// its bytes, or whose font_size is not a positive finite number, is refused with a message naming
// it (the load gives null and the type's default applies); a load without memory gives null.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/math/vector3.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

struct Glyph {
    f32 x, y, width, height, x_offset, y_offset, advance;
};
static_assert(sizeof(Glyph) == 28);

// One laid-out code point: its quad in gui units (x, 0, y upward) and texture coordinates.
struct GlyphQuad {
    Vector3 min, max;
    f32 uv_min[2], uv_max[2];
};

class FontResource {
public:
    explicit FontResource(Allocator& allocator);

    // Reads the file above; null when it reads whole, else why not (the font then holds nothing
    // usable and is to be dropped).
    const char* read(InputArchive& archive);

    // The glyph of code_point, or the default glyph.
    const Glyph& glyph(u32 code_point) const;
    bool has_glyph(u32 code_point) const { return glyphs.get(code_point) != nullptr; }
    f32 kerning_of(u32 previous, u32 current) const;
    // Lays out current after previous with the pen at (pen_x, pen_y) on the baseline, at size
    // (in gui units; the font's units scale by size / font_size); advances pen_x. The kerning
    // both shifts the glyph and lengthens the advance.
    GlyphQuad glyph_quad(u32 previous, u32 current, f32& pen_x, f32 pen_y, f32 size) const;

    f32 font_size = 0.0f;
    f32 line_height = 0.0f;
    f32 base_line = 0.0f;
    f32 u_scale = 0.0f;
    f32 v_scale = 0.0f;
    u32 reserved[2] = {};
    Glyph default_glyph{};
    HashMap<u32, Glyph> glyphs;
    HashMap<u64, f32, MurmurMix64> kerning; // both halves of a pair matter
};

template <> struct ResourceTypeOf<FontResource> { static constexpr const char* name = "font"; };

void* load_font_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext* context, const EntryProperties* properties);
void unload_font_resource(void* user, void* data, Allocator& allocator,
                          RenderResourceContext* context);

} // namespace korvalin
