/*
 * Draws instanced meshes from draw commands prepared once per mesh and material slot. build makes
 * the commands and records material handles, resolve_handles turns those handles into render
 * materials, and draw_batches submits a changed copy of each command for each requested range of
 * instances. They must run in that order: a batch without a resolved material is skipped. The
 * drawer owns the entries and command heads but only borrows the materials.
 */
#include "renderer/twins/mesh_instance_drawer.h"

#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/material.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_mesh_object.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 no_handle = 0xFFFFFFFFu;
// The command followed by its three resource ids. The 3 must match the count given to
// create_prepared_draw in build, because draw_batches copies exactly this many bytes.
constexpr u32 head_bytes = sizeof(DrawCommand) + 3 * sizeof(u64);

} // namespace

MeshInstanceDrawer::MeshInstanceDrawer(Allocator& allocator)
    : proxy_("MeshInstanceDrawer", allocator), entries_(allocator) {}

MeshInstanceDrawer::~MeshInstanceDrawer() {
    for (Entry* entry : entries_) {
        // The heads are raw blocks from proxy_, so they must be given back to it before the entry
        // that lists them goes.
        for (Batch& batch : entry->batches)
            proxy_.deallocate(batch.head);
        delete_object(proxy_, entry);
    }
}

void MeshInstanceDrawer::build(const Array<MeshDatabaseEntry*>& database) {
    entries_.set_capacity(entries_.size() + database.size());
    for (const MeshDatabaseEntry* source : database) {
        // An entry is kept even when empty, so that mesh indices still name the same entry.
        Entry* entry = make_object<Entry>(proxy_, proxy_);
        // Stops rather than skips, since skipping would shift later meshes to wrong indices.
        // draw_batches ignores indices past the end.
        if (!entry)
            return;
        entries_.push_back(entry);
        entry->node_transform = source->node_transform;
        const u64 ids[3] = {
            source->vertex_stream,
            draw_resource_id(source->vertex_format.kind, source->vertex_format.handle),
            source->index_stream,
        };
        entry->batches.set_capacity(source->materials.size());
        for (const MeshDatabaseSlot& slot : source->materials) {
            // Triangles become indices at three each: a slot starting at triangle 10 starts at
            // index 30.
            const u32 words[6] = {0, 0, slot.triangle_count, 3 * slot.first_triangle, 0, 1};
            DrawCommand* head = create_prepared_draw(proxy_, words, ids, 3);
            // Leaving out a batch is harmless to numbering, as callers name entries and not
            // batches.
            if (!head)
                continue;
            // Only the handle is kept here; the render-side object is looked up later by
            // resolve_handles.
            u32 handle = slot.material ? slot.material->link.handle : no_handle;
            entry->batches.push_back({head, handle, nullptr});
        }
    }
}

void MeshInstanceDrawer::resolve_handles(RenderObjectResolver& resolver) {
    u32 material_type = render_object_type_ids[render_type_material];
    for (Entry* entry : entries_) {
        for (Batch& batch : entry->batches) {
            RenderObject* object =
                batch.material_handle == no_handle
                    ? nullptr
                    : resolver.object_for_handle(batch.material_handle);
            // The type id is checked before the cast because a handle alone does not say what kind
            // of object it names. Every batch is rewritten, so a repeated call also clears
            // materials that no longer resolve.
            batch.material = object && object->type_id == material_type
                                 ? static_cast<RenderMaterial*>(object)
                                 : nullptr;
        }
    }
}

void MeshInstanceDrawer::draw_batches(RenderContext& context, const RenderCamera& camera,
                                      RenderDevice* device, const RenderResourceSet* resources,
                                      const ShaderConstantSet* constants,
                                      const RenderResource& instance_buffer, u32 batch_count,
                                      const DecorationBatch* batches) const {
    ObjectShaderContext object;
    object.device = device;
    object.resource_set = resources;
    object.constant_set = constants;
    // One identity world serves the whole instanced draw, and last_world equals it, so these two
    // matrices describe no object motion.
    object.world = Matrix4x4::identity();
    object.view = camera.view;
    object.projection = camera.projection_matrix;
    object.last_world = object.world;
    const u32 instance_offset = IdHash32("instance_offset").id;
    for (u32 i = 0; i < batch_count; ++i) {
        const DecorationBatch& range = batches[i];
        if (range.instance_count == 0 || range.mesh_index >= entries_.size())
            continue;
        for (const Batch& batch : entries_[range.mesh_index]->batches) {
            if (!batch.material)
                continue;
            ShaderInstanceEntry pass = batch.material->cache.entry(context.pass_slot());
            // Both are dereferenced below, so a material lacking either for this pass slot draws
            // nothing.
            if (!pass.instance || !pass.constants)
                continue;
            // The shared head stays as built: each draw changes only its own copy.
            alignas(8) u8 copy[head_bytes];
            // Copying also keeps this method const in effect: the next range starts again from the
            // built head, not from the last instance count. The buffer is aligned to 8 for the
            // 64-bit ids.
            std::memcpy(copy, batch.head, head_bytes);
            auto* head = reinterpret_cast<DrawCommand*>(copy);
            head->instance_count = range.instance_count;
            // Returns the memory that holds this draw's shader constants, or null when there is
            // none to fill.
            u8* data = context.submit_prepared_draw(head, pass, nullptr, 0, nullptr, 0,
                                                    batch.material->shader_pass_flags, 0.0f);
            if (!data)
                continue;
            // The block is copied so that pointing data at this draw's memory leaves the
            // material's cached block unchanged.
            ShaderConstantBlock block = *pass.constants;
            block.data = data;
            object.block = &block;
            object.material = batch.material;
            pass.instance->bindings.apply(object);
            // Done after apply so that the instance buffer's handle is what remains in this
            // variable. Shaders without the variable are left as they are.
            if (u8* where = find_shader_variable("instance_data", block))
                std::memcpy(where, &instance_buffer.handle, sizeof(u32));
            ShaderVariableCursor cursor;
            cursor.init(instance_offset, block);
            // The offset is passed as a float, which holds whole numbers exactly up to 16,777,216;
            // the next one, 16,777,217, would round down to it.
            f32 first = f32(range.first_instance);
            // Never writes more than the variable's own size, nor reads past the four bytes of
            // first.
            u32 bytes = cursor.size() < sizeof first ? cursor.size() : u32(sizeof first);
            // The variable may sit at several offsets in the block, and each one present gets the
            // same value.
            for (u32 offset : cursor.offsets) {
                if (offset != ShaderVariableCursor::none)
                    std::memcpy(data + offset, &first, bytes);
            }
        }
    }
}

} // namespace korvalin
