/*
 * Keeps a vertex array per layer and material and draws each one, sending the device just the
 * bytes that changed. A batch message runs through patch, which copies vertices, raises the
 * batch's version and notes the byte range as dirty. render then gives new batches their device
 * handles, builds the gui's matrices, uploads batches whose version is ahead of clean_version and
 * submits the draws. Dirty ranges outlive a single render, so several renders of a frame can
 * record the same copies. end_frame must follow the frame's last render, as it alone moves
 * clean_version up and empties the ranges.
 */
#include "renderer/twins/render_gui.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/render_camera.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Vertex channel words of the layout: semantics and formats as the back end numbers them.
constexpr u32 semantic_position = 0, semantic_normal = 1, semantic_texcoord = 4, semantic_color = 5;
constexpr u32 format_float2 = 1, format_float3 = 2, format_byte4 = 4;
constexpr u32 updatable_stream = 1;
constexpr u32 vertex_bytes = sizeof(GuiVertex);
constexpr i32 max_layers = 4096;

// An inside-out box: the first vertex compared with it becomes both its min and its max.
void reset_bounds(BoundingVolume& bounds) {
    bounds.min = {FLT_MAX, FLT_MAX, FLT_MAX};
    bounds.max = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bounds.radius = 0.0f;
}

// Changed bytes closer than this go as one copy: a copy's own cost is about that many bytes.
constexpr u32 merge_gap = 256;
// Above this many ranges, the closest are merged until half as many remain.
constexpr u32 max_dirty_ranges = 1024;

// Ranges of ranges whose gaps are at most gap become one, in place.
void merge_close(PodArray<ByteRange>& dirty, u64 gap) {
    // kept is the write position and never passes i, so ranges can be rewritten in the array being
    // read.
    u32 kept = 0;
    for (u32 i = 0; i < dirty.size(); ++i) {
        ByteRange& last = dirty[kept == 0 ? 0 : kept - 1];
        const ByteRange& range = dirty[i];
        // With gap 512, {0, 100} and {300, 50} join, as 300 <= 0 + 100 + 512, and become {0, 350}.
        // The sums are in 64 bits so that ranges near the top of the 32-bit offsets do not wrap.
        if (kept != 0 && u64(range.offset) <= u64(last.offset) + last.size + gap) {
            u64 end = std::max(u64(last.offset) + last.size, u64(range.offset) + range.size);
            last.size = u32(end - last.offset);
        } else {
            dirty[kept++] = range;
        }
    }
    dirty.resize(kept);
}

// Adds bytes [first, end) to the sorted ranges, merged with those that overlap or lie within the
// gap. False without memory (the ranges stay as they were).
bool mark_dirty(PodArray<ByteRange>& dirty, u32 first, u32 end) {
    // The first range that ends at first - gap or later; patches mostly come in rising order.
    u32 at = dirty.size();
    // With ranges {0, 100} and {1000, 100}, a patch of [1300, 1400) stops at index 1: 1100 + 256
    // reaches 1300, 100 + 256 does not. The result is one range, {1000, 400}.
    while (at > 0 && u64(dirty[at - 1].offset) + dirty[at - 1].size + merge_gap >= first)
        --at;
    // Ends one past the last range that touches the patch; last equal to at means none does, and
    // at is then the place that keeps the order.
    u32 last = at;
    while (last < dirty.size() && dirty[last].offset <= u64(end) + merge_gap)
        ++last;
    if (last != at) {
        // Overlaps dirty[at, last): one range over them all.
        u64 low = std::min(first, dirty[at].offset);
        // The ranges are sorted and apart, so the last one absorbed has the highest end of them.
        u64 high = std::max(u64(end), u64(dirty[last - 1].offset) + dirty[last - 1].size);
        dirty[at] = {u32(low), u32(high - low)};
        u32 size = dirty.size();
        // Closes the hole left by the absorbed ranges: of three merged into one, two entries go.
        // The move may overlap itself, hence memmove.
        std::memmove(dirty.data() + at + 1, dirty.data() + last, (size - last) * sizeof(ByteRange));
        dirty.resize(size - (last - at - 1));
        return true;
    }
    u32 size = dirty.size();
    if (!dirty.resize(size + 1))
        return false;
    std::memmove(dirty.data() + at + 1, dirty.data() + at, (size - at) * sizeof(ByteRange));
    dirty[at] = {first, end - first};
    // Ranges here already lie more than 256 bytes apart, so merging starts at a gap of 512 and
    // doubles it until at most 1024 ranges are left. The loop ends because the gap outgrows any
    // 32-bit offset.
    for (u64 gap = u64(merge_gap) * 2; dirty.size() > max_dirty_ranges; gap *= 2)
        merge_close(dirty, gap);
    return true;
}

// Three vertices make a primitive, rounded down, so 7 vertices draw 2. The draw and the stream
// must agree on the vertex count, which is why they are set together.
void set_counts(GuiBatch& batch, u32 vertices) {
    batch.draw.vertex_count = vertices;
    batch.draw.primitive_count = vertices / 3;
    batch.stream.vertex_count = vertices;
}

} // namespace

RenderGui::RenderGui(Allocator& allocator, const GuiSettings& gui_settings)
    : RenderObject(render_type_gui), settings(gui_settings), allocator_(&allocator),
      screen_shader_(allocator), world_shader_(allocator), batches_(allocator),
      new_batches_(allocator), batch_map_(allocator) {}

// Frees the batches and the layout but gives no device handle back; release_resources does that
// and needs these objects alive. Materials are only pointed at and are not deleted.
RenderGui::~RenderGui() {
    for (GuiBatch* batch : batches_)
        delete_object(*allocator_, batch);
    delete_object(*allocator_, layout_);
}

// Without a manager both caches stay as they are, and a later call can still fill them.
void RenderGui::find_shaders(ShaderManager* shaders) {
    if (!shaders)
        return;
    shaders->find_shader(IdHash32("gui").id, screen_shader_);
    shaders->find_shader(IdHash32("gui:DEPTH_TEST_ENABLED").id, world_shader_);
}

void RenderGui::handle_message(u32 kind, const void* payload, RenderObjectResolver& resolver) {
    const auto* bytes = static_cast<const u8*>(payload);
    if (kind == gui_message_batch) {
        GuiBatchHead head;
        // The head is copied out, so the payload needs no particular alignment for it.
        std::memcpy(&head, bytes, sizeof head);
        RenderMaterial* material = nullptr;
        if (head.material != gui_no_material) {
            RenderObject* object = resolver.object_for_handle(head.material);
            // Not the batch without a material: that one mirrors another batch of the gui's.
            if (!object || object->type_id != render_object_type_ids[render_type_material])
                return;
            // The type check above is what makes this downcast valid.
            material = static_cast<RenderMaterial*>(object);
        }
        // vertex_offset counts bytes from the start of the payload, not from the end of the head.
        patch(head.layer, material, head.vertex_count, head.first, head.count,
              reinterpret_cast<const GuiVertex*>(bytes + head.vertex_offset));
    } else if (kind == gui_message_settings) {
        settings = reflection_body<GuiSettings>(bytes);
    }
}

void RenderGui::patch(i32 layer, RenderMaterial* material, u32 vertex_count, u32 first,
                      u32 count, const GuiVertex* vertices) {
    // Sizes, offsets and dirty ranges are 32-bit byte counts, so a larger batch is refused before
    // anything changes.
    if (u64(vertex_count) * vertex_bytes > 0xFFFFFFFFu)
        return;
    GuiBatch* target = batch(layer, material);
    if (!target || !target->vertices.resize(vertex_count * vertex_bytes))
        return;
    // Raised even when no vertices come along, since a new count alone can make the batch outgrow
    // its device buffer.
    ++target->version;
    set_counts(*target, vertex_count);
    if (vertex_count == 0)
        reset_bounds(target->bounds);
    // Written as a subtraction so that first + count cannot wrap: for 100 vertices, first 90 and
    // count 20 fail as 20 > 10. The new vertex count set above holds even when the range is
    // dropped.
    if (count == 0 || first > vertex_count || count > vertex_count - first)
        return;
    std::memcpy(target->vertices.data() + u64(first) * vertex_bytes, vertices,
                u64(count) * vertex_bytes);
    // Without room to note the range, the batch is uploaded whole as if its buffer were new.
    if (!mark_dirty(target->dirty, first * vertex_bytes, (first + count) * vertex_bytes))
        target->device_vertices = target->uploaded_vertices = 0;

    // Bounds only grow until the batch empties, as a range does not say what left the batch.
    BoundingVolume& bounds = target->bounds;
    f32 largest = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const f32* p = vertices[i].position;
        f32* low = &bounds.min.x;
        f32* high = &bounds.max.x;
        for (u32 c = 0; c < 3; ++c) {
            low[c] = std::min(low[c], p[c]);
            high[c] = std::max(high[c], p[c]);
        }
        // Squared distance from the local origin, with one root taken after the loop: a vertex at
        // (3, 0, 4) gives 25 and a radius of 5. The radius is thus around the origin, not around
        // the box's centre.
        largest = std::max(largest, p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    }
    bounds.radius = std::max(bounds.radius, std::sqrt(largest));
}

GuiBatch* RenderGui::batch(i32 layer, RenderMaterial* material) {
    // zero takes the four bytes that would be padding before an 8-byte pointer, so every byte of
    // the key has a set value. A null material is a key of its own in each layer.
    BatchKey key{layer, 0, material};
    if (GuiBatch** found = batch_map_.get(key))
        return *found;
    auto* made = make_object<GuiBatch>(*allocator_, *allocator_);
    if (!made)
        return nullptr;
    // push_back reports no failure here, so the sizes before and after tell whether each array
    // took the batch.
    u32 count = batches_.size(), fresh = new_batches_.size();
    batches_.push_back(made);
    new_batches_.push_back(made);
    // The map comes last: when it fails, only the two arrays have to be undone before the batch is
    // deleted, and no list keeps a pointer to it.
    if (batches_.size() == count || new_batches_.size() == fresh || !batch_map_.set(key, made)) {
        if (batches_.size() != count)
            batches_.pop_back();
        if (new_batches_.size() != fresh)
            new_batches_.pop_back();
        delete_object(*allocator_, made);
        return nullptr;
    }
    made->draw.primitive_type = 0;
    made->draw.instance_count = 1;
    made->stream.mode = updatable_stream;
    made->stream.stride = vertex_bytes;
    made->stream.source_kind = stream_source_object;
    // The stream points into the batch itself, so a batch must stay at its address; the lists hold
    // pointers and can grow without moving it.
    made->stream.source = &made->vertices;
    made->layer = layer;
    made->material = material;
    reset_bounds(made->bounds);
    // Layers outside 0..4096 would leave the depth range the sort key holds.
    f32 s = f32(max_layers - layer) / f32(max_layers);
    // Higher layers get smaller depths. A screen gui's layer 0 gives 0.1, 2048 gives 0.05 and 4096
    // gives 0; a world gui's run from 0.2 down to 0.1, so the two kinds meet only at 0.1.
    f32 depth = settings.screen ? s * 0.1f : (s + 1.0f) * 0.1f;
    made->sort_depth = std::clamp(depth, 0.0f, 1.0f);
    return made;
}

void RenderGui::render(RenderContext& context, RenderResourceContext* resources,
                       const RenderCamera& camera, RenderDevice* device,
                       const RenderResourceSet* set, const ShaderConstantSet* constants) {
    // Made at the first render that has resources; if memory is short, the next render tries
    // again.
    if (!layout_ && resources) {
        layout_ = make_object<RenderVertexDeclaration>(*allocator_);
        if (layout_) {
            layout_->channels[0] = {semantic_position, format_float3, 0, 0, 0};
            layout_->channels[1] = {semantic_normal, format_float3, 0, 0, 0};
            layout_->channels[2] = {semantic_color, format_byte4, 0, 0, 0};
            layout_->channels[3] = {semantic_texcoord, format_float2, 0, 0, 0};
            layout_->channel_count = 4;
            resources->allocate(layout_);
        }
    }
    // A batch's draw needs the handles of both its stream and the layout, so new batches wait
    // until the layout exists. Clearing the list afterwards keeps a batch from being allocated, or
    // its two resources listed, twice.
    if (layout_ && resources) {
        for (GuiBatch* batch : new_batches_) {
            resources->allocate(&batch->stream);
            batch->draw.resources.push_back(
                render_resource_id(batch->stream.kind, batch->stream.handle));
            batch->draw.resources.push_back(render_resource_id(layout_->kind, layout_->handle));
        }
        new_batches_.clear();
    }

    Matrix4x4 world, view, projection;
    bool screen = settings.screen != 0;
    if (screen) {
        f32 w = camera.width, h = camera.height, a = camera.aspect, k = 1.0f;
        // The negated tests also turn away NaN, and a zero height would be divided by below.
        if (!(w > 0.0f) || !(h > 0.0f))
            return;
        // Keeps the distance to the right edge: at x 1000, going from a width of 1280 to 1920
        // gives x 1640. Storing the new width stops the next render from moving the gui again. The
        // top edge below works the same way with y.
        if (w != settings.output_width && settings.dock_right) {
            settings.x += w - settings.output_width;
            settings.output_width = w;
        }
        if (h != settings.output_height && settings.dock_top) {
            settings.y += h - settings.output_height;
            settings.output_height = h;
        }
        world = Matrix4x4::identity();
        // Turns pixels into units of the output's height, centred in x. For 1200 by 600 with
        // aspect 2, x 1200 gives (1200 - 300) / 600 = 1.5, and the projection below makes it 1.5 *
        // 1 - 0.5 = 1, the right edge. y 300 gives 0.5, then 2 * 0.5 - 1 = 0, the middle.
        world.m[0][0] = settings.scale_x / (h * k);
        world.m[2][2] = settings.scale_y / (h * k);
        world.m[3][0] = (settings.x - (a * h - h) / 2.0f) / h;
        world.m[3][2] = settings.y / h;
        view = Matrix4x4::identity();
        // Entries left at zero matter: the gui lies in x and z, so y adds nothing to the position,
        // and the resulting depth is 0.
        std::memset(&projection, 0, sizeof projection);
        projection.m[0][0] = 2.0f / a;
        projection.m[2][1] = 2.0f;
        projection.m[3][0] = -1.0f / a;
        projection.m[3][1] = -1.0f;
        projection.m[3][3] = 1.0f;
    } else {
        world = settings.transform;
        // Scales the local x and z axes so that one full width or height in vertex units spans one
        // axis of the transform. The position in row 3 is untouched. Width and height must not be
        // 0.
        for (u32 c = 0; c < 4; ++c) {
            world.m[0][c] /= settings.width;
            world.m[2][c] /= settings.height;
        }
        view = camera.view;
        projection = camera.projection_matrix;
    }

    for (GuiBatch* batch : batches_) {
        // A batch without its stream's handle yet has nothing to draw from.
        if (batch->draw.primitive_count == 0 || batch->stream.handle == no_render_handle)
            continue;
        // Comes before the shader lookup, so a changed batch is uploaded even by a pass that has
        // no shader for it.
        if (batch->version != batch->clean_version)
            upload(context, *batch);
        const ShaderInstanceCache& cache = batch->material ? batch->material->cache
                                           : screen        ? screen_shader_
                                                           : world_shader_;
        ShaderInstanceEntry pass = cache.entry(context.pass_slot());
        if (!pass.instance || !pass.constants)
            continue;
        u64 pass_flags = batch->material ? batch->material->shader_pass_flags : 0;
        u8* data = context.submit_draw(batch->draw, pass, 0, pass_flags, batch->sort_depth);
        if (!data)
            continue;
        // A copy, because data differs for each draw while the pass's block is shared.
        ShaderConstantBlock block = *pass.constants;
        block.data = data;
        ObjectShaderContext object;
        object.device = device;
        object.block = &block;
        object.material = batch->material;
        object.resource_set = set;
        object.constant_set = constants;
        object.bounds = screen ? nullptr : &batch->bounds;
        object.world = world;
        object.view = view;
        object.projection = projection;
        // The previous matrix equals the current one, so a shader comparing them sees the gui
        // standing still.
        object.last_world = world;
        pass.instance->bindings.apply(object);
    }
}

void RenderGui::upload(RenderContext& context, GuiBatch& batch) {
    // Noted even if no byte is copied below, so that end_frame can count the batch as clean.
    batch.uploaded_version = batch.version;
    u32 count = batch.draw.vertex_count;
    if (count > batch.device_vertices) {
        // The device makes the buffer again, from the vertices whole.
        context.update_resource(&batch.stream);
        // device_vertices is left alone until end_frame, so a second render in the frame also
        // takes this path: with 300 held and 450 needed, both upload 450.
        batch.uploaded_vertices = count;
        uploaded_bytes_ += u64(count) * vertex_bytes;
        ++uploads_;
        return;
    }
    // What lies past the count is not drawn; the game side sends it again once it is.
    u32 size = count * vertex_bytes, kept = 0;
    u64 bytes = 0;
    for (const ByteRange& range : batch.dirty) {
        // The ranges are sorted, so the ones after this lie past the count too.
        if (range.offset >= size)
            break;
        // Cut to the drawn part: with size 3600, {3000, 1000} becomes {3000, 600}.
        batch.dirty[kept] = {range.offset, std::min(range.size, size - range.offset)};
        bytes += batch.dirty[kept++].size;
    }
    batch.dirty.resize(kept);
    // A batch that only shrank has nothing to copy and counts as no upload.
    if (kept == 0)
        return;
    context.update_stream_ranges(&batch.stream, batch.dirty.data(), kept);
    uploaded_bytes_ += bytes;
    ++uploads_;
}

void RenderGui::end_frame() {
    for (GuiBatch* batch : batches_) {
        if (batch->uploaded_version == batch->clean_version)
            continue;
        // uploaded_vertices is 0 unless a render uploaded the batch whole, so the known buffer
        // size does not drop: 300 held and 450 uploaded give 450, 300 and 0 stay 300.
        batch->device_vertices = std::max(batch->device_vertices, batch->uploaded_vertices);
        batch->uploaded_vertices = 0;
        // Ranges patched after the frame's last render go again with the next frame's.
        if (batch->uploaded_version == batch->version)
            batch->dirty.clear();
        // Takes the uploaded version, not the current one, so a patch made after the last render
        // still counts as a change.
        batch->clean_version = batch->uploaded_version;
    }
}

void RenderGui::release_resources(RenderResourceContext* context) {
    screen_shader_.clear();
    world_shader_.clear();
    if (!context)
        return;
    for (GuiBatch* batch : batches_) {
        // Batches still waiting for their first render with resources have no handle to give back.
        if (batch->stream.handle != no_render_handle)
            context->release(&batch->stream);
    }
    if (layout_ && layout_->handle != no_render_handle)
        context->release(layout_);
}

} // namespace korvalin
