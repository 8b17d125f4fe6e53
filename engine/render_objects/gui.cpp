/*
 * Keeps a gui's triangles in one vertex array per layer and material and posts just the changed
 * vertex ranges to the render side. A drawing call gets scratch room from vertices_for, hashes its
 * arguments, stops if kept finds the same primitive in place, and otherwise writes its vertices
 * and hands them to put, which stores them and marks the range. flush posts the marked ranges. In
 * an immediate gui flush also ends the frame: primitives not drawn again are dropped, and the next
 * frame claims the old spans in call order. In a retained gui a primitive stays until its id is
 * replaced or destroyed.
 */
#include "render_objects/gui.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/murmur_hash.h"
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

#include <algorithm>
#include <cstring>

namespace korvalin {

// Halves the range towards the first entry not below name, so the entries must be sorted by name.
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

Gui::Gui(Allocator& allocator, const GuiSettings& gui_settings, ResourceManager* resource_manager,
         GuiMaterialTable* table)
    : settings(gui_settings), resources(resource_manager), allocator_(&allocator),
      batches_(allocator), places_(allocator), frame_places_(allocator), pending_(allocator),
      table_(table) {
    // The table passed in replaces whatever the copied settings held.
    settings.materials = table;
    tag = script_type_tag::gui;
}

// The batch layouts are owned here; the materials they point to are not deleted.
Gui::~Gui() {
    for (GuiBatchLayout* batch : batches_)
        delete_object(*allocator_, batch);
    tag = 0;
    retire_script_handle(script_handle);
}

namespace {

void put_vertex(GuiVertex& v, f32 x, f32 depth, f32 y, u32 colour, f32 u, f32 tv) {
    // Gui y goes into the third component and depth into the second, and the normal points along
    // negative y, towards lower depth.
    v = {{x, depth, y}, {0.0f, -1.0f, 0.0f}, colour, {u, tv}};
}

const f32 zero_uv[2] = {0.0f, 0.0f};

enum CallKind : u64 { call_rect = 1, call_triangle, call_bitmap, call_text };

// The hash of the bytes a call's vertices are made from, seeded with its kind so that calls of
// two kinds never meet; never 0, which stands for no key.
u64 call_key(CallKind kind, const void* bytes, u32 size, u64 seed = 0) {
    // A key from an earlier hash can be passed as seed, which chains several blocks of bytes into
    // one key.
    u64 key = murmur_hash_64(bytes, i32(size), seed * 31 + kind);
    return key ? key : 1;
}

u64 placed_key(u64 key, const Matrix4x4& transform) {
    // The kind is the same for every placed call. The calls still differ, because the seed is the
    // key of the untransformed call.
    return call_key(call_rect, &transform, sizeof transform, key);
}

static_assert(sizeof(GuiRect) == 28 && sizeof(GuiBitmap) == 48 && sizeof(GuiTriangle) == 72,
              "records are hashed whole: no padding");

// The largest vertex count whose message size fits a u32.
constexpr u32 max_vertices = (0xFFFFFFFFu - sizeof(GuiBatchHead)) / sizeof(GuiVertex);
// The ids from a frame's first one on that an immediate gui indexes rather than hashes.
constexpr u32 frame_id_window = 1u << 20;
// Marks a slot of frame_places_ whose id has no primitive.
constexpr u32 no_batch = 0xFFFFFFFFu;
// Changed ranges this close merge; past this many a batch posts one range over them all.
constexpr u32 merge_gap = 6;
constexpr u32 max_ranges = 4096;
// Retained batches close their holes once they are more than half holes and at least this many.
constexpr u32 compact_holes = 4096;

} // namespace

// Two triangles share the diagonal from the lower right to the upper left corner. uv0 belongs to
// the upper left corner, so v runs against y: with uv0 (0, 0) and uv1 (1, 1) the lower left vertex
// gets (0, 1). out needs room for six vertices.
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
        // Both vectors are copied out first, because each result component needs all three old
        // ones. The normal takes no translation and is not brought back to length 1, so a scaling
        // matrix scales it too.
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

// Gives the scratch array a call builds its vertices in, or null when there is no render side, too
// many vertices or no memory; callers then leave the gui as it was. The next call reuses the
// array, so the pointer must not be kept.
GuiVertex* Gui::vertices_for(u32 count) {
    // Storage for one vertex at least: a count of 0 (a removal) is no failure.
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream || count > max_vertices ||
        !pending_.resize(std::max(count, 1u)))
        return nullptr;
    pending_.resize(count);
    return pending_.data();
}

// Finds the batch of a layer and material or makes it. A result equal to batches_.size() means
// failure, which callers test for. Nothing here removes a batch before the gui dies, so the
// indices held in places stay good.
u32 Gui::batch_index(i32 layer, Material* material) {
    for (u32 i = 0; i < batches_.size(); ++i) {
        if (batches_[i]->layer == layer && batches_[i]->material == material)
            return i;
    }
    auto* made = make_object<GuiBatchLayout>(*allocator_, *allocator_);
    u32 count = batches_.size();
    if (made)
        batches_.push_back(made);
    // An unchanged size covers both a failed allocation and a failed push.
    if (batches_.size() == count) {
        delete_object(*allocator_, made);
        return count;
    }
    made->layer = layer;
    made->material = material;
    return count;
}

// Notes that vertices first to end, end excluded, must be posted. The new range is compared with
// the last one alone: after {0, 6} a range {10, 16} merges into {0, 16}, while {13, 19} starts a
// new entry.
void Gui::mark(GuiBatchLayout& batch, u32 first, u32 end) {
    PodArray<GuiRange>& dirty = batch.dirty;
    // Ranges a few vertices apart go as one: a message's head costs about as much.
    if (!dirty.empty() && first <= dirty.back().end + merge_gap &&
        end + merge_gap >= dirty.back().first) {
        dirty.back() = {std::min(dirty.back().first, first), std::max(dirty.back().end, end)};
        return;
    }
    u32 count = dirty.size();
    if (count < max_ranges)
        dirty.push_back({first, end});
    if (dirty.size() != count)
        return;
    // Too many (or no memory): one range over them all.
    for (const GuiRange& range : dirty) {
        first = std::min(first, range.first);
        end = std::max(end, range.end);
    }
    // The single range may resend unchanged vertices but leaves no changed one out.
    dirty.resize(1);
    dirty[0] = {first, end};
}

// Replaces a span's vertices with the pending ones. count must not be 0 or exceed the span's
// capacity, since nothing is moved here.
void Gui::write_span(GuiBatchLayout& batch, GuiSpan& span, u32 count, u64 key) {
    span.key = key;
    GuiVertex* at = batch.vertices.data() + span.first;
    u32 bytes = count * u32(sizeof(GuiVertex));
    // A new key can still lead to the same bytes. Then nothing is marked and no message goes out.
    if (count == span.count && std::memcmp(at, pending_.data(), bytes) == 0)
        return;
    std::memcpy(at, pending_.data(), bytes);
    // The rest of the reservation repeats the first vertex: triangles that cover nothing (counts
    // are whole triangles), inside the primitive's bounds.
    u32 end = std::max(count, span.count);
    // Going from 12 vertices to 6 overwrites vertices 6 to 11 with vertex 0, and the marked range
    // covers them so that the old triangles vanish on the render side too. Past the old count the
    // copies are already there.
    for (u32 i = count; i < end; ++i)
        at[i] = at[0];
    // A count of 0 means the span was a hole; filling it takes its whole reservation off the
    // tally.
    if (span.count == 0)
        batch.holes -= span.capacity;
    span.count = count;
    mark(batch, span.first, span.first + end);
}

// Hides a primitive without moving its neighbours: its triangles collapse to a point and the
// reservation stays, so the other spans keep their offsets and indices. The caller must forget the
// place as well, or the hole could be counted twice.
void Gui::make_hole(GuiBatchLayout& batch, u32 index) {
    GuiSpan& span = batch.spans[index];
    GuiVertex* at = batch.vertices.data() + span.first;
    for (u32 i = 1; i < span.count; ++i)
        at[i] = at[0];
    mark(batch, span.first, span.first + span.count);
    span.count = 0;
    span.key = 0;
    batch.holes += span.capacity;
}

// Cuts off the spans that this frame has not claimed. It relies on spans lying in the array in
// index order, so that everything from the first unclaimed one on can go. Nothing is marked, as
// flush notices the changed size by itself. In a retained gui taken equals the span count and
// nothing happens.
void Gui::drop_untaken(GuiBatchLayout& batch) {
    if (batch.taken >= batch.spans.size())
        return;
    for (u32 i = batch.taken; i < batch.spans.size(); ++i) {
        if (batch.spans[i].count == 0)
            batch.holes -= batch.spans[i].capacity;
    }
    // The vertices go first, because their new size is read from a span that the next line
    // removes.
    batch.vertices.resize(batch.spans[batch.taken].first);
    batch.spans.resize(batch.taken);
}

void Gui::compact(u32 index) {
    GuiBatchLayout& batch = *batches_[index];
    u32 kept = 0, end = 0;
    for (u32 i = 0; i < batch.spans.size(); ++i) {
        // A copy, as the write to spans[kept] below can land on this same slot.
        GuiSpan span = batch.spans[i];
        if (span.count == 0)
            continue;
        // The move goes downwards and may overlap its source, hence memmove. The whole reservation
        // moves, padding included.
        std::memmove(batch.vertices.data() + end, batch.vertices.data() + span.first,
                     span.capacity * sizeof(GuiVertex));
        // The owner's place must follow the span, or its next change would write into another
        // primitive.
        if (GuiPlace* place = find_place(span.id))
            place->span = kept;
        batch.spans[kept++] = {span.id, end, span.count, span.capacity, span.key};
        end += span.capacity;
    }
    batch.spans.resize(kept);
    batch.vertices.resize(end);
    batch.taken = kept;
    batch.holes = 0;
    mark(batch, 0, end);
}

// The subtraction is unsigned: with a first id of 1000, id 1003 is slot 3, while 998 wraps to a
// huge index and goes to the hash map. The pointer is good until a place is added or erased.
GuiPlace* Gui::find_place(u32 id) {
    if (settings.immediate && id - frame_first_id_ < frame_places_.size()) {
        GuiPlace* place = &frame_places_[id - frame_first_id_];
        return place->batch == no_batch ? nullptr : place;
    }
    return places_.empty() ? nullptr : places_.get(id);
}

bool Gui::set_place(u32 id, GuiPlace place) {
    u32 index = id - frame_first_id_;
    // Ids far from the frame's first one are hashed, so a single large id cannot blow up the
    // indexed array.
    if (!settings.immediate || index >= frame_id_window)
        return places_.set(id, place);
    u32 size = frame_places_.size();
    if (index >= size) {
        if (!frame_places_.resize(index + 1))
            return false;
        // Slots skipped over must read as empty, since their ids have not been drawn.
        for (u32 i = size; i < index; ++i)
            frame_places_[i].batch = no_batch;
    }
    frame_places_[index] = place;
    return true;
}

void Gui::erase_place(u32 id) {
    if (settings.immediate && id - frame_first_id_ < frame_places_.size())
        frame_places_[id - frame_first_id_].batch = no_batch;
    else
        places_.erase(id);
}

// Tells whether a call would store what is already there, so that the caller can skip building
// vertices. An id with a place is compared with its own span. In an immediate gui an id without
// one is compared with the next unclaimed span of the last frame, which it takes over on a match.
// Equal keys count as equal vertices; the bytes are not compared.
bool Gui::kept(u32 id, i32 layer, u32 count, Material* material, u64 key) {
    if (count == 0 || key == 0)
        return false;
    if (const GuiPlace* at = find_place(id)) {
        const GuiBatchLayout& batch = *batches_[at->batch];
        const GuiSpan& span = batch.spans[at->span];
        // The material is compared as a pointer too, because the key covers just its name.
        return batch.layer == layer && batch.material == material && span.count == count &&
               span.key == key;
    }
    u32 index = batch_index(layer, material);
    if (index == batches_.size())
        return false;
    GuiBatchLayout& batch = *batches_[index];
    if (batch.taken >= batch.spans.size())
        return false;
    GuiSpan& span = batch.spans[batch.taken];
    // set_place comes last in the test, so a mismatch leaves no place behind.
    if (span.count != count || span.key != key || !set_place(id, {index, batch.taken}))
        return false;
    span.id = id;
    ++batch.taken;
    return true;
}

// Stores the pending vertices as primitive id; a count of 0 removes it. A primitive that still
// fits its span in the same batch is overwritten there. Otherwise its old span becomes a hole and
// it takes the next unclaimed span or a new one at the end. If memory runs out at that point, the
// primitive is not drawn.
void Gui::put(u32 id, i32 layer, u32 count, Material* material, u64 key) {
    u32 grown = 0; // the doubled reservation of a primitive that outgrew its own
    if (GuiPlace* at = find_place(id)) {
        GuiBatchLayout& old = *batches_[at->batch];
        GuiSpan& span = old.spans[at->span];
        if (count != 0 && count <= span.capacity && old.layer == layer &&
            old.material == material) {
            write_span(old, span, count, key);
            return;
        }
        // Read now, because erase_place makes the place unusable.
        u32 from = at->batch;
        // Doubling keeps a growing text from moving at each step: one that outgrows 60 vertices
        // with 66 reserves 120.
        if (count > span.capacity && old.layer == layer && old.material == material)
            grown = std::min(2 * span.capacity, max_vertices);
        make_hole(old, at->span);
        erase_place(id);
        // Compacting claims every span it keeps, which would upset the call order an immediate gui
        // depends on, so it is left to retained ones.
        if (!settings.immediate && old.holes > compact_holes && old.holes > old.vertices.size() / 2)
            compact(from);
    }
    if (count == 0)
        return;
    u32 index = batch_index(layer, material);
    if (index == batches_.size())
        return;
    GuiBatchLayout& batch = *batches_[index];
    u32 capacity = std::max(count, grown);
    if (batch.taken < batch.spans.size()) {
        // The place this primitive had in the last frame, when it fits.
        GuiSpan& span = batch.spans[batch.taken];
        if (count <= span.capacity) {
            if (!set_place(id, {index, batch.taken}))
                return;
            ++batch.taken;
            span.id = id;
            write_span(batch, span, count, key);
            return;
        }
        // The unclaimed spans cannot stay behind a primitive that needs more room, so they are
        // dropped and the later calls of this frame append to the batch again.
        capacity = std::max(capacity, std::min(2 * span.capacity, max_vertices));
        drop_untaken(batch);
    }
    u32 first = batch.vertices.size();
    // The sum is taken in 64 bits so that it cannot wrap past the limit.
    if (u64(first) + capacity > max_vertices || !batch.vertices.resize(first + capacity))
        return;
    u32 spans = batch.spans.size();
    batch.spans.push_back({id, first, count, capacity, key});
    if (batch.spans.size() == spans || !set_place(id, {index, spans})) {
        // Both arrays go back to their old size, so no vertices are left without a span.
        batch.spans.resize(spans);
        batch.vertices.resize(first);
        return;
    }
    batch.taken = batch.spans.size();
    GuiVertex* at = batch.vertices.data() + first;
    std::memcpy(at, pending_.data(), count * sizeof(GuiVertex));
    for (u32 i = count; i < capacity; ++i)
        at[i] = at[0];
    mark(batch, first, first + capacity);
}

// Sends one range of a batch, or just its size when first equals end. The head carries the batch's
// full vertex count each time, so a shrunken batch needs no vertices to be resent.
void Gui::post(GuiBatchLayout& batch, u32 first, u32 end) {
    u32 count = end - first, size = batch.vertices.size();
    u32 bytes = u32(sizeof(GuiBatchHead) + u64(count) * sizeof(GuiVertex));
    u8* payload = (*link.stream)
                      ->update_buffer(0)
                      .reserve_record(gui_message_batch, bytes, reflection_payload_alignment);
    GuiBatchHead head{render_object_type_ids[render_type_gui],
                      link.handle,
                      batch.layer,
                      batch.material ? batch.material->link.handle : gui_no_material,
                      size,
                      first,
                      count,
                      u32(sizeof(GuiBatchHead))};
    std::memcpy(payload, &head, sizeof head);
    if (count != 0)
        std::memcpy(payload + sizeof head, batch.vertices.data() + first,
                    u64(count) * sizeof(GuiVertex));
    batch.posted_count = size;
}

void Gui::flush() {
    bool linked = link.handle != 0xFFFFFFFFu && link.stream && *link.stream;
    for (GuiBatchLayout* batch : batches_) {
        if (settings.immediate) {
            // Dropping must come before the sizes are read below, so that the render side learns
            // of the shorter batch in this flush.
            drop_untaken(*batch);
            batch->taken = 0;
        }
        if (!linked)
            continue;
        u32 size = batch->vertices.size();
        // Spans were dropped but nothing was rewritten: a bare head tells the new size.
        if (batch->dirty.empty() && size != batch->posted_count)
            post(*batch, 0, 0);
        for (const GuiRange& range : batch->dirty) {
            // A range can have been marked before its span was dropped. With {60, 66} and a size
            // of 54 both ends become 54, so no vertices are sent.
            u32 first = std::min(range.first, size), end = std::min(range.end, size);
            if (first != end)
                post(*batch, first, end);
            else if (size != batch->posted_count)
                post(*batch, 0, 0);
        }
        batch->dirty.clear();
    }
    if (settings.immediate) {
        if (!places_.empty())
            places_.clear();
        frame_places_.clear();
        // Ids given out from here on index frame_places_ from slot 0 in the next frame.
        frame_first_id_ = next_id;
    }
}

void Gui::rect(u32 id, const GuiRect& r) {
    GuiVertex* out = vertices_for(6);
    u64 key = out ? call_key(call_rect, &r, sizeof r) : 0;
    // The order is the same in the calls below: scratch room, key, kept, and vertices only when
    // something changed.
    if (!out || kept(id, r.layer, 6, nullptr, key))
        return;
    write_rect_vertices(r, zero_uv, zero_uv, out);
    put(id, r.layer, 6, nullptr, key);
}

void Gui::rect_3d(u32 id, const GuiRect& r, const Matrix4x4& transform) {
    GuiVertex* out = vertices_for(6);
    // The matrix is part of the key, so moving the same rectangle counts as a change.
    u64 key = out ? placed_key(call_key(call_rect, &r, sizeof r), transform) : 0;
    if (!out || kept(id, r.layer, 6, nullptr, key))
        return;
    write_rect_vertices(r, zero_uv, zero_uv, out);
    transform_gui_vertices(out, 6, transform);
    put(id, r.layer, 6, nullptr, key);
}

void Gui::triangle(u32 id, const GuiTriangle& t) {
    GuiVertex* out = vertices_for(3);
    // A material name of 0 means plain colour and shares the batches rect uses.
    Material* material = t.material != 0 ? named(t.material) : nullptr;
    u64 key = out ? call_key(call_triangle, &t, sizeof t) : 0;
    if (!out || kept(id, t.layer, 3, material, key))
        return;
    for (u32 i = 0; i < 3; ++i)
        put_vertex(out[i], t.corners[i][0], t.corners[i][1], t.corners[i][2], t.colour, t.uvs[i][0],
                   t.uvs[i][1]);
    put(id, t.layer, 3, material, key);
}

void Gui::bitmap(u32 id, const GuiBitmap& b) {
    GuiVertex* out = vertices_for(6);
    Material* material = named(b.material);
    u64 key = out ? call_key(call_bitmap, &b, sizeof b) : 0;
    if (!out || kept(id, b.rect.layer, 6, material, key))
        return;
    write_rect_vertices(b.rect, b.uv0, b.uv1, out);
    put(id, b.rect.layer, 6, material, key);
}

void Gui::bitmap_3d(u32 id, const GuiBitmap& b, const Matrix4x4& transform) {
    GuiVertex* out = vertices_for(6);
    Material* material = named(b.material);
    u64 key = out ? placed_key(call_key(call_bitmap, &b, sizeof b), transform) : 0;
    if (!out || kept(id, b.rect.layer, 6, material, key))
        return;
    write_rect_vertices(b.rect, b.uv0, b.uv1, out);
    // The vertices are stored already transformed, so calls with different matrices can share one
    // batch.
    transform_gui_vertices(out, 6, transform);
    put(id, b.rect.layer, 6, material, key);
}

void Gui::bind_video_textures(const GuiVideo& v) {
    Material* target = named(v.bitmap.material);
    // The slot table has rows for formats 0 and 1 and nothing beyond.
    if (!target || v.frame_format > 1)
        return;
    // A 0 marks a texture the format does not use: format 0 binds the first and third texture,
    // format 1 all three.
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
    // Done before bitmap can return early, so new textures are bound even when the quad itself is
    // unchanged.
    bind_video_textures(v);
    bitmap(id, v.bitmap);
}

void Gui::video_3d(u32 id, const GuiVideo& v, const Matrix4x4& transform) {
    bind_video_textures(v);
    bitmap_3d(id, v.bitmap, transform);
}

// Null covers both a gui without resources and a font that is not present; text then has no
// vertices.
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

namespace {

// What a text's vertices are made from besides its code points.
struct TextKey {
    // The address stands for the font, so the same text in another font object gets another key.
    const FontResource* face;
    TextPlacement placement;
    u32 count;
    // Fills the struct up to a multiple of 8, as compiler padding would bring undefined bytes into
    // the hash.
    u32 zero;
};
static_assert(sizeof(TextKey) == 40, "hashed whole: no padding");

u64 text_key(const FontResource* face, const GuiText& t, const Array<u32>& code_points) {
    TextKey head{face, placement_of(t), code_points.size(), 0};
    return call_key(call_text, code_points.data(), code_points.size() * 4,
                    call_key(call_text, &head, sizeof head));
}

} // namespace

void Gui::text(u32 id, const GuiText& t) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    const FontResource* face = font(t.font);
    if (face && t.text)
        utf8_to_code_points(t.text, code_points);
    // Six vertices per code point, so three code points take 18. Without a font or a string the
    // count is 0, and put then removes what the id showed before.
    u32 count = 6 * code_points.size();
    GuiVertex* out = vertices_for(count);
    Material* material = named(t.material);
    // An empty text has no key. kept refuses it, and so the call reaches put.
    u64 key = out && count ? text_key(face, t, code_points) : 0;
    if (!out || kept(id, t.rect.layer, count, material, key))
        return;
    if (count != 0)
        write_text_vertices(*face, code_points.data(), code_points.size(), placement_of(t), out);
    put(id, t.rect.layer, count, material, key);
}

void Gui::text_3d(u32 id, const GuiText& t, const Matrix4x4& transform) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    const FontResource* face = font(t.font);
    if (face && t.text)
        utf8_to_code_points(t.text, code_points);
    u32 count = 6 * code_points.size();
    GuiVertex* out = vertices_for(count);
    Material* material = named(t.material);
    u64 key = out && count ? placed_key(text_key(face, t, code_points), transform) : 0;
    if (!out || kept(id, t.rect.layer, count, material, key))
        return;
    if (count != 0) {
        write_text_vertices(*face, code_points.data(), code_points.size(), placement_of(t), out);
        // The text is laid out flat first and the whole block is transformed afterwards.
        transform_gui_vertices(out, count, transform);
    }
    put(id, t.rect.layer, count, material, key);
}

// The scratch request serves as the test for a render side. put returns before it looks at layer
// or material when the count is 0.
void Gui::destroy_item(u32 id) {
    if (vertices_for(0))
        put(id, 0, 0, nullptr);
}

// The settings are stored even without a render side. The primitives stay untouched, as the
// message carries the settings alone.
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
    // The texture is allocated on the render thread before the material refers to it.
    run_resource_change(render, texture, true);
    target->set_texture(slot, static_cast<TextureResource*>(texture));
    return true;
}

void Gui::destroy_pixel_texture(RenderInterface& render, u32 material_name, u32 slot) {
    Material* target = named(material_name);
    // The texture is found through its slot, so the slot must still hold it. The texture object is
    // released on the render side but not deleted here.
    TextureResource* texture = target ? target->texture(slot) : nullptr;
    if (!texture)
        return;
    run_resource_change(render, texture, false);
    target->set_texture(slot, nullptr);
}

f32 Gui::line_height(u64 name, f32 size) const {
    const FontResource* face = font(name);
    // A line_height of 40 in a font of size 32 gives 20 at size 16.
    return face ? size * face->line_height / face->font_size : 0.0f;
}

TextExtents Gui::text_extents(const GuiText& t) const {
    const FontResource* face = font(t.font);
    // Without a font the extents are 0, but the text's own x and y are kept.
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
    // The qualified name is needed, since the member of the same name hides the free function.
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
    // A code point takes at most four bytes in UTF-8. The extra byte gives an empty line storage
    // too, so a null pointer below means that memory ran out.
    bytes.resize(count * 4 + 1);
    char* end = bytes.data();
    if (end) {
        for (u32 i = 0; i < count; ++i)
            end = utf8_encode(code_points[i], end);
        push_back_string(*out.lines, bytes.data(), u32(end - bytes.data()));
    } else {
        // A line is added even so, which keeps lines and soft in step, entry for entry.
        push_back_string(*out.lines, "");
    }
    out.soft->push_back(soft ? 1 : 0);
}

} // namespace

// Appends to lines and soft without clearing them, and adds nothing when the font or the text is
// missing.
void Gui::word_wrap(Array<String>& lines, PodArray<u8>& soft, const GuiText& t, f32 width,
                    const char* preferred_breaks, const char* fallback_breaks,
                    const char* line_breaks, const char* no_line_start,
                    const char* no_line_end) const {
    const FontResource* face = font(t.font);
    if (!face || !t.text)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    // The rules point into these arrays, so they must live until wrap_text returns.
    Array<u32> text(temp), preferred(temp), fallback(temp), breaks(temp), no_start(temp),
        no_end(temp);
    utf8_to_code_points(t.text, text);
    WrapRules rules;
    auto decode = [](const char* set, Array<u32>& out, WrapRules::Set& target) {
        if (set)
            utf8_to_code_points(set, out);
        // Taken after decoding, because the array may move while it grows. A null set becomes an
        // empty one.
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
