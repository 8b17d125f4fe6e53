#include "render_objects/gui.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string_helpers.h"
#include "render_objects/font_resource.h"
#include "render_objects/text_layout.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace korvalin {

Material* GuiMaterialTable::find(u32 name) const {
    u32 low = 0, high = entries.size();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (entries[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    // The search ends past the table for a name above every entry: nothing is read there.
    return low < entries.size() && entries[low].name == name ? entries[low].material : nullptr;
}

Gui::Gui(const GuiSettings& gui_settings, ResourceManager* resource_manager,
         GuiMaterialTable* table)
    : settings(gui_settings), resources(resource_manager), table_(table) {
    settings.materials = table;
    tag = script_type_tag::gui;
}

Gui::~Gui() {
    tag = 0;
    retire_script_handle(script_handle);
}

namespace {

void put_vertex(GuiVertex& v, f32 x, f32 depth, f32 y, u32 colour, f32 u, f32 tv) {
    v = {{x, depth, y}, {0.0f, -1.0f, 0.0f}, colour, {u, tv}};
}

const f32 zero_uv[2] = {0.0f, 0.0f};

// The largest vertex count whose message size fits a u32.
constexpr u32 max_vertices = (0xFFFFFFFFu - sizeof(GuiPrimitiveHead)) / sizeof(GuiVertex);

} // namespace

void write_rect_vertices(const GuiRect& r, const f32 uv0[2], const f32 uv1[2], GuiVertex* out) {
    const f32 x0 = r.x, x1 = r.x + r.width, y0 = r.y, y1 = r.y + r.height, d = r.depth;
    put_vertex(out[0], x0, d, y0, r.colour, uv0[0], uv1[1]);
    put_vertex(out[1], x1, d, y0, r.colour, uv1[0], uv1[1]);
    put_vertex(out[2], x0, d, y1, r.colour, uv0[0], uv0[1]);
    put_vertex(out[3], x0, d, y1, r.colour, uv0[0], uv0[1]);
    put_vertex(out[4], x1, d, y0, r.colour, uv1[0], uv1[1]);
    put_vertex(out[5], x1, d, y1, r.colour, uv1[0], uv0[1]);
}

void transform_gui_vertices(GuiVertex* vertices, u32 count, const Matrix4x4& m) {
    for (u32 i = 0; i < count; ++i) {
        f32 p[3], n[3];
        std::memcpy(p, vertices[i].position, sizeof p);
        std::memcpy(n, vertices[i].normal, sizeof n);
        for (u32 c = 0; c < 3; ++c) {
            vertices[i].position[c] =
                p[0] * m.m[0][c] + p[1] * m.m[1][c] + p[2] * m.m[2][c] + m.m[3][c];
            vertices[i].normal[c] = n[0] * m.m[0][c] + n[1] * m.m[1][c] + n[2] * m.m[2][c];
        }
    }
}

GuiVertex* Gui::begin_primitive(u32 id, i32 layer, u32 count, Material* material) {
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream || count > max_vertices)
        return nullptr;
    u32 size = u32(sizeof(GuiPrimitiveHead) + u64(count) * sizeof(GuiVertex));
    u8* payload = (*link.stream)
                      ->update_buffer(0)
                      .reserve_record(gui_message_primitive, size, reflection_payload_alignment);
    GuiPrimitiveHead head{render_object_type_ids[render_type_gui],
                          link.handle,
                          id,
                          layer,
                          count,
                          u32(sizeof(GuiPrimitiveHead)),
                          material ? material->link.handle : gui_no_material};
    std::memcpy(payload, &head, sizeof head);
    return reinterpret_cast<GuiVertex*>(payload + sizeof head);
}

void Gui::rect(u32 id, const GuiRect& r) {
    if (GuiVertex* out = begin_primitive(id, r.layer, 6, nullptr))
        write_rect_vertices(r, zero_uv, zero_uv, out);
}

void Gui::rect_3d(u32 id, const GuiRect& r, const Matrix4x4& transform) {
    if (GuiVertex* out = begin_primitive(id, r.layer, 6, nullptr)) {
        write_rect_vertices(r, zero_uv, zero_uv, out);
        transform_gui_vertices(out, 6, transform);
    }
}

void Gui::triangle(u32 id, const GuiTriangle& t) {
    GuiVertex* out = begin_primitive(id, t.layer, 3, t.material != 0 ? named(t.material) : nullptr);
    if (!out)
        return;
    for (u32 i = 0; i < 3; ++i)
        put_vertex(out[i], t.corners[i][0], t.corners[i][1], t.corners[i][2], t.colour, t.uvs[i][0],
                   t.uvs[i][1]);
}

void Gui::bitmap(u32 id, const GuiBitmap& b) {
    if (GuiVertex* out = begin_primitive(id, b.rect.layer, 6, named(b.material)))
        write_rect_vertices(b.rect, b.uv0, b.uv1, out);
}

void Gui::bitmap_3d(u32 id, const GuiBitmap& b, const Matrix4x4& transform) {
    if (GuiVertex* out = begin_primitive(id, b.rect.layer, 6, named(b.material))) {
        write_rect_vertices(b.rect, b.uv0, b.uv1, out);
        transform_gui_vertices(out, 6, transform);
    }
}

void Gui::bind_video_textures(const GuiVideo& v) {
    Material* target = named(v.bitmap.material);
    if (!target || v.frame_format > 1)
        return;
    static const u32 slots[2][3] = {
        {IdHash32("diffuse_map").id, 0, IdHash32("normal_map").id},
        {IdHash32("diffuse_map").id, IdHash32("normal_map").id, IdHash32("material_map").id}};
    for (u32 i = 0; i < 3; ++i) {
        RenderResource* texture = v.textures[i];
        u32 slot = slots[v.frame_format][i];
        // Only textures can sit in a material's slot.
        if (slot != 0 && texture && texture->kind == render_resource_texture)
            target->set_texture(slot, static_cast<TextureResource*>(texture));
    }
}

void Gui::video(u32 id, const GuiVideo& v) {
    bind_video_textures(v);
    bitmap(id, v.bitmap);
}

void Gui::video_3d(u32 id, const GuiVideo& v, const Matrix4x4& transform) {
    bind_video_textures(v);
    bitmap_3d(id, v.bitmap, transform);
}

const FontResource* Gui::font(u64 name) const {
    if (!resources)
        return nullptr;
    const auto* data = resources->get<FontResource>(name);
    return resource_present(data) ? data : nullptr;
}

namespace {

TextPlacement placement_of(const GuiText& t) {
    TextPlacement p;
    p.x = t.rect.x, p.y = t.rect.y, p.depth = t.rect.depth;
    p.size = t.size, p.letter_spacing = t.letter_spacing, p.colour = t.rect.colour;
    return p;
}

} // namespace

void Gui::text(u32 id, const GuiText& t) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    const FontResource* face = font(t.font);
    if (face && t.text)
        utf8_to_code_points(t.text, code_points);
    GuiVertex* out = begin_primitive(id, t.rect.layer, 6 * code_points.size(), named(t.material));
    if (out && face)
        write_text_vertices(*face, code_points.data(), code_points.size(), placement_of(t), out);
}

void Gui::text_3d(u32 id, const GuiText& t, const Matrix4x4& transform) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    const FontResource* face = font(t.font);
    if (face && t.text)
        utf8_to_code_points(t.text, code_points);
    u32 count = 6 * code_points.size();
    GuiVertex* out = begin_primitive(id, t.rect.layer, count, named(t.material));
    if (!out || !face)
        return;
    write_text_vertices(*face, code_points.data(), code_points.size(), placement_of(t), out);
    transform_gui_vertices(out, count, transform);
}

void Gui::destroy_item(u32 id) {
    begin_primitive(id, 0, 0, nullptr);
}

void Gui::move(const Matrix4x4& transform, f32 x, f32 y) {
    settings.transform = transform;
    settings.x = x;
    settings.y = y;
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    write_reflection_message((*link.stream)->update_buffer(0), gui_message_settings,
                             render_object_type_ids[render_type_gui], link.handle, settings);
}

namespace {

// Allocates or releases one resource through a resource context and returns once the render
// thread has executed it and every command posted before.
void run_resource_change(RenderInterface& render, RenderResource* resource, bool allocate) {
    RenderResourceContext* context = render.resources().new_resource_context();
    if (!context)
        return;
    if (allocate)
        context->allocate(resource);
    else
        context->release(resource);
    render.resources().dispatch_resource_contexts(1, &context);
    render.resources().wait_for_resource_context(context);
    render.flush();
}

} // namespace

bool Gui::create_pixel_texture(RenderInterface& render, u32 material_name, u32 slot,
                               RenderResource* texture) {
    Material* target = named(material_name);
    if (!target || !texture || texture->kind != render_resource_texture)
        return false;
    run_resource_change(render, texture, true);
    target->set_texture(slot, static_cast<TextureResource*>(texture));
    return true;
}

void Gui::destroy_pixel_texture(RenderInterface& render, u32 material_name, u32 slot) {
    Material* target = named(material_name);
    TextureResource* texture = target ? target->texture(slot) : nullptr;
    if (!texture)
        return;
    run_resource_change(render, texture, false);
    target->set_texture(slot, nullptr);
}

f32 Gui::line_height(u64 name, f32 size) const {
    const FontResource* face = font(name);
    return face ? size * face->line_height / face->font_size : 0.0f;
}

TextExtents Gui::text_extents(const GuiText& t) const {
    const FontResource* face = font(t.font);
    if (!face)
        return TextExtents{0.0f, 0.0f, 0.0f, 0.0f, t.rect.x, t.rect.y, 0.0f};
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    if (t.text)
        utf8_to_code_points(t.text, code_points);
    return measure_text(*face, code_points.data(), code_points.size(), placement_of(t));
}

bool Gui::has_all_glyphs(const char* text, u64 name) const {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    if (text)
        utf8_to_code_points(text, code_points);
    const FontResource* face = font(name);
    if (!face)
        return code_points.empty();
    return korvalin::has_all_glyphs(*face, code_points.data(), code_points.size());
}

namespace {

struct WrapOutput {
    Array<String>* lines;
    PodArray<u8>* soft;
};

void emit_line(void* user, const u32* code_points, u32 count, bool soft) {
    auto& out = *static_cast<WrapOutput*>(user);
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<char> bytes(temp);
    bytes.resize(count * 4 + 1);
    char* end = bytes.data();
    if (end) {
        for (u32 i = 0; i < count; ++i)
            end = utf8_encode(code_points[i], end);
        push_back_string(*out.lines, bytes.data(), u32(end - bytes.data()));
    } else {
        push_back_string(*out.lines, "");
    }
    out.soft->push_back(soft ? 1 : 0);
}

} // namespace

void Gui::word_wrap(Array<String>& lines, PodArray<u8>& soft, const GuiText& t, f32 width,
                    const char* preferred_breaks, const char* fallback_breaks,
                    const char* line_breaks, const char* no_line_start,
                    const char* no_line_end) const {
    const FontResource* face = font(t.font);
    if (!face || !t.text)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> text(temp), preferred(temp), fallback(temp), breaks(temp), no_start(temp),
        no_end(temp);
    utf8_to_code_points(t.text, text);
    WrapRules rules;
    auto decode = [](const char* set, Array<u32>& out, WrapRules::Set& target) {
        if (set)
            utf8_to_code_points(set, out);
        target = {out.data(), out.size()};
    };
    decode(preferred_breaks, preferred, rules.preferred_breaks);
    decode(fallback_breaks, fallback, rules.fallback_breaks);
    decode(line_breaks, breaks, rules.line_breaks);
    decode(no_line_start, no_start, rules.no_line_start);
    decode(no_line_end, no_end, rules.no_line_end);
    WrapOutput out{&lines, &soft};
    wrap_text(*face, text.data(), text.size(), placement_of(t), width, rules, emit_line, &out);
}

} // namespace korvalin
