// Feeds arbitrary bytes to the "font" loader (the first byte choosing the byte order). A font it
// accepts lays out, measures and wraps a text made of the input's last bytes, with its own glyphs
// and pairs among the code points, so that lookups hit as well as miss: every vertex written must
// stay inside the room the layout was given, and wrapping must end with every line inside the
// text.
#include "foundation/containers/array.h"
#include "foundation/text/string_helpers.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "render_objects/font_resource.h"
#include "render_objects/text_layout.h"

#include <algorithm>
#include <vector>

using namespace korvalin;

namespace {

struct Lines {
    const u32* begin;
    const u32* end;
    u32 count;
};

void take_line(void* user, const u32* code_points, u32 count, bool) {
    auto& lines = *static_cast<Lines*>(user);
    check(code_points >= lines.begin && code_points + count <= lines.end);
    ++lines.count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    FontResource* font = fuzz_load_resource<FontResource>(data, size, load_font_resource);
    if (!font)
        return 0;
    Allocator& allocator = fuzz_allocator();
    // The text: the input's last bytes as UTF-8, then the font's own code points.
    std::vector<char> bytes(data + size - std::min<size_t>(size, 64), data + size);
    bytes.push_back(0);
    Array<u32> text(allocator);
    utf8_to_code_points(bytes.data(), text);
    u32 added = 0;
    for (const auto& entry : font->glyphs) {
        if (added++ == 16)
            break;
        text.push_back(entry.key);
    }
    std::vector<GuiVertex> vertices(6 * size_t(text.size()) + 1);
    GuiVertex* guard = &vertices.back();
    guard->colour = 0x12345678u;
    TextPlacement placement;
    placement.size = 16.0f;
    placement.letter_spacing = 1.0f;
    write_text_vertices(*font, text.data(), text.size(), placement, vertices.data());
    check(guard->colour == 0x12345678u);
    measure_text(*font, text.data(), text.size(), placement);
    has_all_glyphs(*font, text.data(), text.size());

    const u32 breaks[] = {' ', '-', '\n'};
    WrapRules rules;
    rules.preferred_breaks = {breaks, 1};
    rules.fallback_breaks = {breaks + 1, 1};
    rules.line_breaks = {breaks + 2, 1};
    rules.no_line_start = {breaks + 1, 1};
    Lines lines{text.data(), text.data() + text.size(), 0};
    wrap_text(*font, text.data(), text.size(), placement, 40.0f, rules, take_line, &lines);
    check(lines.count <= text.size() + 1);
    unload_font_resource(nullptr, font, allocator, nullptr);
    return 0;
}
