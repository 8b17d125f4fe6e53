// Gui: one screen or world gui of a GuiWorld. Each primitive call turns its record into finished
// GuiVertex data at once and places it, under its id, in the gui's batch of its (layer,
// material): a primitive keeps its place, its reservation, while its vertices fit it (a
// reservation that is outgrown doubles, in a new place at the batch's end), and vertices that did
// not change are not touched; a call like the one that made the primitive makes no vertices at
// all (calls are known by a 64-bit hash of what they are made from). flush posts each batch's
// changed ranges to the render-side twin (RenderGui), which keeps a copy of every batch. A call with an id already in use replaces that
// primitive; destroy_item removes it. Ids come from next_id, which only ever grows.
//
// Immediate guis forget their primitives at every flush: the primitives of a frame take the
// places of the last frame's in their order, so a frame like the last posts nothing, and the
// places a frame did not take go at its flush.
//
// Materials: a gui with "material" options owns a GuiMaterialTable of clones of those
// resources' materials, each registered with the render world, found by the material's name or
// by the 32-bit name of the resource it came from (table entries so named are aliases of the
// resource's first material). A name the table lacks, or any lookup on a gui without a table,
// gives no material.
//
// Ownership: made and freed by its GuiWorld from the GuiWorld's allocator, which holds its
// batches too; the gui owns its table and clones. Threads: main thread only. Failure: nothing is
// reported; without a twin (no handle or no stream) the calls place nothing; without memory a
// primitive is dropped. Text calls find their font through the resource manager at each call;
// without one the text is empty.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/text/string.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/twins/gui_messages.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

class FontResource;
class Material;
class RenderInterface;
class ResourceManager;
struct RenderResource;
struct TextExtents;

class GuiMaterialTable {
public:
    struct Entry {
        u32 name;
        u32 alias; // 1: the material belongs to another entry
        Material* material;
    };

    explicit GuiMaterialTable(Allocator& allocator) : entries(allocator) {}
    // Null for a name the table does not hold.
    Material* find(u32 name) const;

    PodArray<Entry> entries; // by name, ascending
};

struct GuiRect {
    f32 x = 0.0f, y = 0.0f, depth = 0.0f, width = 100.0f, height = 100.0f;
    i32 layer = 0;
    u32 colour = 0xFFFFFFFFu;
};

struct GuiTriangle {
    f32 corners[3][3] = {}; // each x, depth, y
    f32 uvs[3][2] = {};
    i32 layer = 0;
    u32 colour = 0xFFFFFFFFu;
    u32 material = 0; // 0: none
};

struct GuiBitmap {
    GuiRect rect;
    u32 material = 0;
    f32 uv0[2] = {0.0f, 0.0f};
    f32 uv1[2] = {1.0f, 1.0f};
};

struct GuiVideo {
    GuiBitmap bitmap;
    u32 frame_format = 0;
    RenderResource* textures[3] = {};
};

struct GuiText {
    GuiRect rect; // width and height are not used
    const char* text = "";
    u64 font = 0; // IdHash64
    f32 size = 0.0f;
    u32 material = 0;
    f32 letter_spacing = 0.0f;
};

// A primitive's place in its batch, in vertices: count of them drawn, then degenerate
// triangles up to its capacity.
struct GuiPlace {
    u32 batch;
    u32 span;
};

struct GuiSpan {
    u32 id;
    u32 first;
    u32 count; // 0: a hole, left by a primitive that went
    u32 capacity;
    u64 key; // the hash of the call that made it (0: none)
};

struct GuiRange {
    u32 first, end; // vertices
};

struct GuiBatchLayout {
    explicit GuiBatchLayout(Allocator& allocator)
        : vertices(allocator), spans(allocator), dirty(allocator) {}

    i32 layer = 0;
    Material* material = nullptr;
    PodArray<GuiVertex> vertices; // what the twin holds once the changes are posted
    PodArray<GuiSpan> spans;      // in the order of their places
    u32 taken = 0;                // spans taken this frame (immediate), else all of them
    u32 holes = 0;                // vertices in holes
    PodArray<GuiRange> dirty;     // changed since the last flush, posted as they stand then
    u32 posted_count = 0;         // the twin's vertex count
};

class Gui {
public:
    Gui(Allocator& allocator, const GuiSettings& settings, ResourceManager* resources,
        GuiMaterialTable* table);
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    void rect(u32 id, const GuiRect& rect);
    void rect_3d(u32 id, const GuiRect& rect, const Matrix4x4& transform);
    void triangle(u32 id, const GuiTriangle& triangle);
    void bitmap(u32 id, const GuiBitmap& bitmap);
    void bitmap_3d(u32 id, const GuiBitmap& bitmap, const Matrix4x4& transform);
    // Binds the frame textures to the material first: format 0 t0 and t2 to "diffuse_map" and
    // "normal_map"; format 1 t0, t1, t2 to "diffuse_map", "normal_map", "material_map"; any
    // other format binds nothing.
    void video(u32 id, const GuiVideo& video);
    void video_3d(u32 id, const GuiVideo& video, const Matrix4x4& transform);
    void text(u32 id, const GuiText& text);
    void text_3d(u32 id, const GuiText& text, const Matrix4x4& transform);
    void destroy_item(u32 id);
    // Posts every batch's changes since the last flush (an immediate gui's frame ends first);
    // run by the gui world before each stream handover.
    void flush();
    const PodArray<GuiBatchLayout*>& batches() const { return batches_; }
    // Where the primitive is; null when the gui holds no such primitive.
    const GuiPlace* place(u32 id) const { return const_cast<Gui*>(this)->find_place(id); }
    // Stores the three and posts the whole settings.
    void move(const Matrix4x4& transform, f32 x, f32 y);

    // Pixel textures made at run time (avatars): render is the world's render interface. create
    // makes texture's GPU resource at once (created on the render thread when the call returns)
    // and sets the texture into the slot of the gui's material of that name; texture and its
    // pixels stay the caller's and must live until destroy_pixel_texture. False, with nothing
    // made, when the gui has no material of that name (nothing could ever release the resource)
    // or the resource is not a texture. Without rendering the slot is set and nothing is made.
    bool create_pixel_texture(RenderInterface& render, u32 material_name, u32 slot,
                              RenderResource* texture);
    // When the gui's material of that name has a texture in that slot, releases its GPU resource
    // (done on the render thread when the call returns) and clears the slot; else nothing.
    void destroy_pixel_texture(RenderInterface& render, u32 material_name, u32 slot);

    // Measuring, in the font of the record (nothing, zeros or false without it).
    f32 line_height(u64 font, f32 size) const;
    TextExtents text_extents(const GuiText& text) const;
    bool has_all_glyphs(const char* text, u64 font) const;
    // Appends the lines and one flag per line (1: ended at a soft wrap).
    void word_wrap(Array<String>& lines, PodArray<u8>& soft, const GuiText& text, f32 width,
                   const char* preferred_breaks, const char* fallback_breaks,
                   const char* line_breaks, const char* no_line_start,
                   const char* no_line_end) const;

    // The clone of that name; null when absent.
    Material* material(u32 name) const { return table_ ? table_->find(name) : nullptr; }
    const GuiMaterialTable* materials() const { return table_; }
    const FontResource* font(u64 name) const;

    // Scripts hold a gui by its handle (script_handle.h): the tag, then the handle field.
    u32 tag = 0;
    u32 script_handle = no_script_handle;
    ReflectionLink link; // set when the render world registers the gui
    GuiSettings settings;
    ResourceManager* resources;
    u32 next_id = 0;

private:
    // Room for count vertices of the next primitive; null without a twin or memory.
    GuiVertex* vertices_for(u32 count);
    // Whether the primitive id, about to be made again of count vertices from a call hashing to
    // key, already stands where it would go as that call made it: it then keeps that place (in
    // an immediate gui, the next of its batch) and needs no vertices.
    bool kept(u32 id, i32 layer, u32 count, Material* material, u64 key);
    // Places the vertices vertices_for gave as the primitive id (count 0 removes it).
    void put(u32 id, i32 layer, u32 count, Material* material, u64 key = 0);
    u32 batch_index(i32 layer, Material* material);
    // Writes the pending vertices into a span, marking what changed.
    void write_span(GuiBatchLayout& batch, GuiSpan& span, u32 count, u64 key);
    void make_hole(GuiBatchLayout& batch, u32 span);
    // Drops the spans from the batch's first untaken one on.
    void drop_untaken(GuiBatchLayout& batch);
    // Closes the holes of a retained batch, moving its primitives down.
    void compact(u32 batch);
    void mark(GuiBatchLayout& batch, u32 first, u32 end);
    // One batch message: the batch's vertex count and its vertices first to end.
    void post(GuiBatchLayout& batch, u32 first, u32 end);
    Material* named(u32 name) const { return material(name); }
    void bind_video_textures(const GuiVideo& video);

    Allocator* allocator_;
    PodArray<GuiBatchLayout*> batches_;
    // An immediate gui's ids of a frame mostly follow from next_id at its start: their places
    // are indexed by id from there, the others' are hashed.
    GuiPlace* find_place(u32 id);
    bool set_place(u32 id, GuiPlace place);
    void erase_place(u32 id);

    HashMap<u32, GuiPlace> places_;
    PodArray<GuiPlace> frame_places_;
    u32 frame_first_id_ = 0;
    PodArray<GuiVertex> pending_;
    GuiMaterialTable* table_;
};

// The six vertices of a rectangle, bottom-left, bottom-right, top-left, top-left, bottom-right,
// top-right; uv0 lands on the top-left corner and uv1 on the bottom-right.
void write_rect_vertices(const GuiRect& rect, const f32 uv0[2], const f32 uv1[2], GuiVertex* out);
// p x M for each position and n x M (the upper 3 x 3 part) for each normal.
void transform_gui_vertices(GuiVertex* vertices, u32 count, const Matrix4x4& transform);

} // namespace korvalin
