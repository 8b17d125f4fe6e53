/*
 * Keeps the render side of the decals: one ring of vertices per surface type, filled by messages
 * and drawn as instanced geometry that follows scene graph nodes. The constructor copies what it
 * needs from the game-side system, after which apply handles messages and draw ages the records,
 * drops finished ones, builds matrices and submits runs. Every decal has a serial that ties its
 * vertices to its matrix and an id that finds its visibility and custom values. Resources must be
 * allocated and material handles resolved before anything can be submitted, though records age
 * without them.
 */
#include "render_objects/render_decal_system.h"

#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "render_objects/decal_messages.h"
#include "render_objects/decal_system.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/material.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/cullable_objects.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/world/render_world.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Vertex channel words as the back end numbers them.
constexpr u32 semantic_position = 0, semantic_tangent = 2, semantic_binormal = 3,
              semantic_texcoord = 4;
constexpr u32 format_float1 = 0, format_float2 = 1, format_float3 = 2;
constexpr u32 updatable_stream = 1;
// The four channels of the first stream add up to this stride: 12 bytes of position, 8 of texture
// coordinates, 12 of tangent and 12 of binormal make 44. The second stream holds one float per
// vertex.
constexpr u32 geometry_stride = 44, serial_stride = 4;
// Each draw sorts just before the previous one of the same render.
constexpr f32 sort_step = 1.0f / 65536.0f;

} // namespace

RenderDecalSystem::RenderDecalSystem(Allocator& allocator, const void* game_side)
    : allocator_(&allocator), batches_(allocator), visible_(allocator), params_(allocator),
      matrices_(allocator), runs_(allocator) {
    layout_.channels[0] = {semantic_position, format_float3, 0, 0, 0};
    layout_.channels[1] = {semantic_texcoord, format_float2, 0, 0, 0};
    layout_.channels[2] = {semantic_tangent, format_float3, 0, 0, 0};
    layout_.channels[3] = {semantic_binormal, format_float3, 0, 0, 0};
    layout_.channels[4] = {semantic_texcoord, format_float1, 1, 1, 0};
    layout_.channel_count = 5;
    const auto& system = *static_cast<const DecalSystem*>(game_side);
    for (const DecalSurfaceEntry& entry : system.entries()) {
        auto* batch = make_object<DecalBatch>(allocator, allocator);
        if (!batch)
            continue;
        // Only the handle is kept, not the game-side material; resolve_handles later turns it into
        // the render-side object.
        batch->material_handle = entry.material->link.handle;
        batch->sustain = entry.sustain;
        batch->release = entry.release;
        // The division rounds up, so a budget of 96 gives 2 vertices and 100 gives 3. It is done
        // in 64 bits so that adding 47 cannot wrap.
        batch->capacity = u32((u64(entry.vertex_budget) + 47) / 48);
        batch->stream0.mode = updatable_stream;
        batch->stream0.stride = geometry_stride;
        batch->stream0.source_kind = stream_source_data;
        batch->stream1.mode = updatable_stream;
        batch->stream1.stride = serial_stride;
        batch->stream1.source_kind = stream_source_data;
        // The rings are the type's whole budget from the start: adds then only copy.
        if (!batch->geometry.resize(batch->capacity * geometry_stride) ||
            !batch->serials.resize(batch->capacity))
            batch->capacity = 0;
        std::memset(batch->geometry.data(), 0, batch->geometry.size());
        std::memset(batch->serials.data(), 0, batch->serials.size() * sizeof(f32));
        // The streams hold raw pointers into the two arrays, so these are taken after the resize,
        // and the arrays must not be resized again while the streams use them.
        batch->stream0.source = batch->geometry.data();
        batch->stream1.source = batch->serials.data();
        batch->stream0.vertex_count = batch->capacity;
        batch->stream1.vertex_count = batch->capacity;
        u32 before = batches_.size();
        batches_.push_back(batch);
        if (batches_.size() == before)
            delete_object(allocator, batch);
    }
}

RenderDecalSystem::~RenderDecalSystem() {
    for (DecalBatch* batch : batches_)
        delete_object(*allocator_, batch);
}

// The user pointer is the game-side DecalSystem, read during construction and not kept. The
// allocator goes in twice, once to place the object and once for its own arrays, and
// destroy_render_decal_system has to be given the same one.
void* create_render_decal_system(const CustomCreateParams& params, Allocator& allocator) {
    return make_object<RenderDecalSystem>(allocator, allocator, params.user);
}

void destroy_render_decal_system(void* data, Allocator& allocator) {
    delete_object(allocator, static_cast<RenderDecalSystem*>(data));
}

void RenderDecalSystem::create_resources(void* data, RenderResourceContext* context) {
    auto* self = static_cast<RenderDecalSystem*>(data);
    if (!self || !context)
        return;
    // The layout comes first because its handle is stored in the resource list of each batch
    // below.
    context->allocate(&self->layout_);
    for (DecalBatch* batch : self->batches_) {
        // An empty ring has nothing to upload or draw.
        if (batch->capacity == 0)
            continue;
        context->allocate(&batch->stream0);
        context->allocate(&batch->stream1);
        batch->draw.resources.push_back(
            render_resource_id(batch->stream0.kind, batch->stream0.handle));
        batch->draw.resources.push_back(
            render_resource_id(batch->stream1.kind, batch->stream1.handle));
        batch->draw.resources.push_back(render_resource_id(self->layout_.kind,
                                                           self->layout_.handle));
    }
}

void RenderDecalSystem::release_resources(void* data, RenderResourceContext* context) {
    auto* self = static_cast<RenderDecalSystem*>(data);
    if (!self || !context)
        return;
    if (self->layout_.handle != no_render_handle)
        context->release(&self->layout_);
    for (DecalBatch* batch : self->batches_) {
        if (batch->stream0.handle != no_render_handle)
            context->release(&batch->stream0);
        if (batch->stream1.handle != no_render_handle)
            context->release(&batch->stream1);
        // An empty resource list is what stops draw_batch from submitting with released handles.
        batch->draw.resources.clear();
    }
}

// Looks up each batch's material by handle and checks its type before the cast. A batch whose
// handle finds no material gets null and draws nothing, while its records go on ageing.
void RenderDecalSystem::resolve_handles(void* data, RenderWorld* world) {
    auto* self = static_cast<RenderDecalSystem*>(data);
    if (!self || !world)
        return;
    for (DecalBatch* batch : self->batches_) {
        RenderObject* object = world->object_for_handle(batch->material_handle);
        batch->material = object && object->type_id == render_object_type_ids[render_type_material]
                              ? static_cast<RenderMaterial*>(object)
                              : nullptr;
    }
}

void RenderDecalSystem::culling_info(void*, CullingInfo& out) {
    // Decals lie on many units at once: drawn in every view, never culled as one box.
    out.flags = culling_always_visible;
    out.node = nullptr;
}

void RenderDecalSystem::handle_message(void* data, u32 kind, const void* payload, void*) {
    if (data)
        static_cast<RenderDecalSystem*>(data)->apply(kind, static_cast<const u8*>(payload));
}

void RenderDecalSystem::apply(u32 kind, const u8* payload) {
    switch (kind) {
    case decal_add:
        add(payload);
        break;
    case decal_remove: {
        u32 slot = slot_of(reflection_body<DecalAddBody>(payload).decal_id);
        // Removal only clears the id's entries. The record and its vertices stay in the ring, and
        // draw_batch drops the record once it stands at the front. Ids outside the table are
        // ignored.
        if (slot < visible_.size()) {
            visible_[slot] = 0;
            params_[slot] = {0.0f, 0.0f, 0.0f};
        }
        break;
    }
    case decal_update:
        // The step is only stored here; draw_batch adds it to the ages.
        dt_ = reflection_body<DecalUpdateBody>(payload).dt;
        break;
    case decal_custom_params: {
        const auto& body = reflection_body<DecalCustomParamsBody>(payload);
        u32 slot = slot_of(body.decal_id);
        if (slot < params_.size())
            params_[slot] = body.params;
        break;
    }
    case decal_visible: {
        const auto& body = reflection_body<DecalVisibleBody>(payload);
        u32 slot = slot_of(body.decal_id);
        if (slot < visible_.size())
            visible_[slot] = body.visible ? 1 : 0;
        break;
    }
    default:
        break;
    }
}

// Places a new decal in its batch's ring. The order matters: the space is chosen, overwritten
// decals are dropped, the record and id tables are secured, and only then are vertices copied, so
// a failed allocation leaves the vertex data untouched.
void RenderDecalSystem::add(const u8* payload) {
    const auto& body = reflection_body<DecalAddBody>(payload);
    u32 bytes = body.vertex_bytes;
    u32 batch_index = body.batch_index;
    // The vertices are read from directly behind the message body, so a message that puts them at
    // another offset is refused.
    if (batch_index >= batches_.size() || body.vertex_offset != decal_add_header_bytes)
        return;
    DecalBatch& batch = *batches_[batch_index];
    u32 c = bytes / geometry_stride;
    if (c > batch.capacity)
        return;
    // A decal is never split across the end of the ring. With capacity 100, cursor 90 and 24
    // vertices, 114 does not fit, so the decal starts at 0 and ends at 24, and the tail stays
    // unused on this round.
    u32 start = batch.cursor + c > batch.capacity ? 0 : batch.cursor;
    u32 end = start + c;
    // Every older decal whose vertices the new one overwrites goes: after a wrap that may be
    // records behind the head as well, which would otherwise draw over the new decal.
    for (u32 i = 0; i < batch.records.size();) {
        const DecalRecord& old = batch.records[i];
        // Both ranges are half open: an old decal at 24 to 36 does not overlap a new one at 0 to
        // 24. An empty decal displaces nothing.
        bool overlaps = old.first_vertex < end && start < old.first_vertex + old.vertex_count;
        if (overlaps && c != 0)
            batch.records.erase(i);
        else
            ++i;
    }
    DecalRecord record;
    record.decal_id = body.decal_id;
    record.serial = batch.next_serial++;
    record.node = body.node;
    record.owner_handle = body.scene_graph_handle;
    record.first_vertex = start;
    record.vertex_count = c;
    record.age = 0.0f;
    record.pose = body.pose;
    if (!batch.records.push_back(record))
        return;
    u32 slot = slot_of(record.decal_id);
    // ~0u marks an id without a slot; growing to slot + 1 would wrap to zero, so it is excluded
    // first.
    if (slot != ~0u && slot >= visible_.size()) {
        u32 old = visible_.size();
        if (!visible_.resize(slot + 1) || !params_.resize(slot + 1)) {
            // The two tables share one index and must keep equal lengths, so both return to the
            // old size and the record just pushed is taken back.
            visible_.resize(old);
            params_.resize(old);
            batch.records.pop_back();
            return;
        }
        for (u32 i = old; i <= slot; ++i) {
            // Ids between the last one seen and this one never reached this side.
            visible_[i] = 0;
            params_[i] = {0.0f, 0.0f, 0.0f};
        }
        visible_[slot] = 1;
    }
    std::memcpy(batch.geometry.data() + u64(start) * geometry_stride,
                reflection_tail<DecalAddBody>(payload), u64(c) * geometry_stride);
    // Blocks start at multiples of 50 serials, so the place in the block is all the shader needs.
    f32 place = f32(record.serial % decal_instance_block);
    // Every vertex of the decal carries the same number, which selects its matrix within the draw.
    // Serial 123 gives 23, matching slot 23 when the batch's base is 100.
    for (u32 i = 0; i < c; ++i)
        batch.serials[start + i] = place;
    batch.cursor = end;
    batch.geometry_dirty = true;
    batch.serials_dirty = true;
}

void RenderDecalSystem::render(void* data, const ObjectRenderParams& params) {
    if (data)
        static_cast<RenderDecalSystem*>(data)->draw(params);
}

// One sort value runs through all batches, so their draws keep a fixed order among themselves. The
// id tables are trimmed last, because draw_batch is what retires the records that keep ids alive.
void RenderDecalSystem::draw(const ObjectRenderParams& params) {
    f32 sort = 1.0f;
    for (DecalBatch* batch : batches_) {
        if (!batch->records.empty())
            draw_batch(*batch, params, sort);
    }
    forget_retired_ids();
}

// Drops the front of the id tables once no record needs it. The search starts one past the last
// known id and takes the smallest id at the front of any batch, which relies on ids rising along
// each batch's records. With first_id_ 1000, 200 entries and 1120 as the oldest live id, 120 are
// gone, 80 move down and first_id_ becomes 1120. Without any records the whole table counts as
// gone.
void RenderDecalSystem::forget_retired_ids() {
    u32 oldest = first_id_ + visible_.size();
    for (DecalBatch* batch : batches_) {
        if (!batch->records.empty() && batch->records.front().decal_id < oldest)
            oldest = batch->records.front().decal_id;
    }
    u32 gone = oldest - first_id_;
    // Moved once half the tables are dead, so each entry is moved a bounded number of times.
    if (gone < 64 || gone * 2 < visible_.size())
        return;
    u32 left = visible_.size() - gone;
    std::memmove(visible_.data(), visible_.data() + gone, left);
    std::memmove(static_cast<void*>(params_.data()), params_.data() + gone,
                 u64(left) * sizeof(Vector3));
    visible_.resize(left);
    params_.resize(left);
    // Slots are counted from first_id_, so it has to move together with the tables or every id
    // would find another decal's entry.
    first_id_ = oldest;
}

// Works in three steps: upload changed vertices, age the records while filling one matrix per
// serial, then join neighbouring records into runs and submit each as a draw. The sort value is
// passed by reference so that the next batch continues from it.
void RenderDecalSystem::draw_batch(DecalBatch& batch, const ObjectRenderParams& params,
                                   f32& sort) {
    RenderContext* context = params.context;
    // Without a context or an allocated stream the dirty flags stay set, so the upload waits for a
    // later draw. It comes before the submits, which read these streams.
    if (context && batch.stream0.handle != no_render_handle) {
        if (batch.geometry_dirty)
            context->update_resource(&batch.stream0);
        if (batch.serials_dirty)
            context->update_resource(&batch.stream1);
        batch.geometry_dirty = false;
        batch.serials_dirty = false;
    }

    // Instance matrices by slot (serial - base); retired and hidden decals keep zeros.
    u64 base = batch.records[0].serial / decal_instance_block * decal_instance_block;
    matrices_.clear();
    f32 limit = batch.sustain + batch.release;
    bool kept = false;
    for (u32 i = 0; i < batch.records.size();) {
        DecalRecord& record = batch.records[i];
        u32 slot = u32(record.serial - base);
        // Serials can have gaps, so the array may grow by several slots at once, and each new one
        // is zeroed until a record fills it.
        if (slot >= matrices_.size()) {
            u32 old = matrices_.size();
            if (!matrices_.resize(slot + 1))
                return;
            std::memset(static_cast<void*>(matrices_.data() + old), 0,
                        (slot + 1 - old) * sizeof(Matrix4x4));
        }
        record.age += dt_;
        u32 held = slot_of(record.decal_id);
        // A decal lives for its sustain and release times together: with 10 and 2 it is still
        // drawn at age 12 and no longer after that.
        bool shown = held < visible_.size() && visible_[held] && record.age <= limit;
        // Records leave only from the front, up to the first one still shown. A finished record
        // behind that keeps its place and its zero matrix, so the vertex ranges on both sides can
        // still join into one run.
        if (!kept && !shown) {
            batch.records.pop_front();
            continue;
        }
        kept = true;
        ++i;
        if (!shown)
            continue;
        // The owner is looked up by handle on each draw instead of being held by pointer. When it
        // is gone, is no scene graph or lacks the node, the slot stays zero while the record ages
        // on.
        RenderObject* owner =
            params.world ? params.world->object_for_handle(record.owner_handle) : nullptr;
        if (!owner || owner->type_id != render_object_type_ids[render_type_scene_graph])
            continue;
        const auto* graph = static_cast<const RenderSceneGraph*>(owner);
        if (record.node >= graph->node_count())
            continue;
        Matrix4x4 m = graph->world(record.node);
        const Vector3& custom = params_[held];
        // The fourth column of the world matrix carries the decal's three custom values and its
        // age to the shader, so the matrix is no longer a plain transform after this.
        m.m[0][3] = custom.x;
        m.m[1][3] = custom.y;
        m.m[2][3] = custom.z;
        m.m[3][3] = record.age;
        matrices_[slot] = m;
    }
    // Runs: a record ends the run before it when its vertices do not follow the run's or its
    // serial lies in another block of 50.
    runs_.clear();
    for (u32 i = 0; i < batch.records.size(); ++i) {
        const DecalRecord& record = batch.records[i];
        u32 block = u32(record.serial - base) / decal_instance_block;
        // Records at vertices 0 to 24 and 24 to 36 in one block become a single run of 36. A wrap
        // to the start of the ring, a gap left by an erased record or a new block starts another.
        if (runs_.empty() ||
            record.first_vertex != runs_.back().first_vertex + runs_.back().vertex_count ||
            block != runs_.back().block)
            runs_.push_back({record.first_vertex, 0, block});
        runs_.back().vertex_count += record.vertex_count;
    }
    // Tested only after the loop above, so decals age and retire even while nothing can be drawn.
    if (!context || !batch.material || batch.draw.resources.empty())
        return;
    ShaderInstanceEntry pass = batch.material->cache.entry(context->pass_slot());
    // A material whose cache has no shader instance or constants for this pass is left out of it.
    if (!pass.instance || !pass.constants)
        return;

    const u32 instance_name = IdHash32("instance_data").id;
    const u32 sustain_release_name = IdHash32("sustain_release").id;
    for (const DecalRun& run : runs_) {
        if (run.vertex_count == 0)
            continue;
        batch.draw.start_vertex = run.first_vertex;
        batch.draw.vertex_count = run.vertex_count;
        batch.draw.primitive_count = run.vertex_count / 3;
        batch.draw.instance_count = 1;
        // Returns the memory for this draw's constants, which the rest of the loop fills. The sort
        // value moves on even when there is none.
        u8* data = context->submit_draw(batch.draw, pass, 0, batch.material->shader_pass_flags,
                                        sort);
        sort -= sort_step;
        if (!data)
            continue;
        // A copy of the block description is pointed at this draw's memory, so the one held by the
        // shader pass stays unchanged for other draws.
        ShaderConstantBlock constants = *pass.constants;
        constants.data = data;
        ObjectShaderContext object;
        object.device = params.device;
        object.block = &constants;
        object.material = batch.material;
        object.resource_set = params.resources;
        object.constant_set = params.constants;
        // The world matrix is the identity because each decal's placement comes from its instance
        // matrix.
        object.world = Matrix4x4::identity();
        object.view = params.camera ? params.camera->view : Matrix4x4::identity();
        object.projection =
            params.camera ? params.camera->projection_matrix : Matrix4x4::identity();
        object.last_world = object.world;
        pass.instance->bindings.apply(object);

        ShaderVariableCursor times;
        times.init(sustain_release_name, constants);
        const f32 pair[2] = {batch.sustain, batch.release};
        for (u32 offset : times.offsets) {
            // Writes sustain and release as two floats, cut to the size the shader declares so
            // that neighbouring constants are not overwritten.
            if (offset != ShaderVariableCursor::none)
                std::memcpy(data + offset, pair, std::min<u32>(sizeof pair, times.size()));
        }
        ShaderVariableCursor instances;
        instances.init(instance_name, constants);
        // Block 1 starts at matrix 50; with 73 matrices in all, 23 are left for it. The count is
        // then limited to what the shader's array holds, at 64 bytes for each 4x4 matrix.
        u32 first = run.block * decal_instance_block;
        u32 count = first < matrices_.size()
                        ? std::min<u32>(decal_instance_block, matrices_.size() - first)
                        : 0;
        count = std::min(count, instances.size() / 64);
        for (u32 offset : instances.offsets) {
            if (offset == ShaderVariableCursor::none)
                continue;
            for (u32 k = 0; k < count; ++k)
                write_transposed(data + offset + 64 * k, matrices_[first + k]);
        }
    }
}

} // namespace korvalin
