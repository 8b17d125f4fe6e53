/*
 * Turns a game-side mesh into prepared draws and records them into render contexts. The
 * constructor builds a draw head per batch, resolve_materials turns material handles into pointers
 * and computes batch keys, and handle_message then edits handles, resource ids, visibility and
 * sort bits between frames. For a skinned mesh build_palettes must run before render, because
 * render copies bone matrices out of the shared palette and changes nothing in the twin. The free
 * functions handle the variable-length heads, the bone matrices and a walk over a serialised
 * triangle tree.
 */
#include "renderer/twins/render_mesh_object.h"

#include <cmath>
#include <cstring>

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/murmur_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_scene_graph.h"

namespace korvalin {

namespace {

// The resource ids start right behind the fixed part of the head, so this is both their offset and
// the size of a head without ids.
constexpr u32 head_size = sizeof(DrawCommand);
constexpr u32 no_handle = 0xFFFFFFFFu;
// A mesh's batches keep their order among equal depths by this step apiece.
constexpr f32 batch_depth_step = 1.0f / 65536.0f;

// Copies the value out instead of casting the pointer: message tails, tree blobs and the ids
// behind a 4-byte aligned head need not have the alignment of T.
template <class T> T read_at(const void* payload, u32 offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(payload) + offset, sizeof(T));
    return value;
}

// fixed_size holds the bytes of the whole block, spare room included, so it can exceed what
// resource_count needs. Whoever allocates a head must set it, or append_resource_id misjudges the
// room.
u32 allocated_size(const DrawCommand* head) {
    return head->fixed_size;
}

} // namespace

// The block fits its ids exactly: three ids give 88 + 24 = 112 bytes, so the first append to such
// a head has to move it.
DrawCommand* create_prepared_draw(Allocator& allocator, const u32 words[6], const u64* ids, u32 n) {
    u32 size = head_size + 8 * n;
    void* memory = allocator.allocate(size, 4).pointer;
    if (!memory)
        return nullptr;
    // Clears the fields not set below, such as batch_key, which stays zero until update_batch_key
    // runs.
    std::memset(memory, 0, size);
    auto* head = static_cast<DrawCommand*>(memory);
    std::memcpy(head, words, 6 * sizeof(u32));
    head->resource_count = n;
    head->resources_offset = head_size;
    head->fixed_size = size;
    if (n)
        std::memcpy(prepared_resource_ids(head), ids, 8 * n);
    return head;
}

// A head of 112 bytes with three ids needs 120 for a fourth, so it moves to a block of 88 + 32 + 8
// = 128 bytes; the fifth id then fits in place and the sixth moves the head again. Duplicates are
// not looked for. The old pointer is dead after a move, so the caller must store the result.
DrawCommand* append_resource_id(Allocator& allocator, DrawCommand* head, u64 id) {
    u32 n = head->resource_count;
    if (allocated_size(head) >= head_size + 8 * (n + 1)) {
        std::memcpy(prepared_resource_ids(head) + n, &id, 8);
        head->resource_count = n + 1;
        return head;
    }
    // One id of room to spare, so that the next append does not move the head again.
    u32 size = head_size + 8 * (n + 1) + 8;
    void* memory = allocator.allocate(size, 4).pointer;
    if (!memory) {
        log_info("MeshObject", "No memory for a resource id of a mesh batch; it is left out");
        return head;
    }
    std::memset(memory, 0, size);
    auto* grown = static_cast<DrawCommand*>(memory);
    // Copies the fixed part along with the ids, which keeps the draw words, batch key and ids
    // offset; the count and the block size come over with their old values and are therefore set
    // again below.
    std::memcpy(grown, head, head_size + 8 * n);
    std::memcpy(prepared_resource_ids(grown) + n, &id, 8);
    grown->resource_count = n + 1;
    grown->fixed_size = size;
    allocator.deallocate(head);
    return grown;
}

// Compacts the ids in place: kept never runs ahead of i, so no id is overwritten before it has
// been read. With handles 5, 7, 5, removing 5 leaves 7 in front and a count of 1. fixed_size stays
// as it was, so a later append can reuse the freed room.
void remove_resource_id(DrawCommand* head, u32 handle) {
    u64* ids = prepared_resource_ids(head);
    u32 kept = 0;
    for (u32 i = 0; i < head->resource_count; ++i) {
        u64 id;
        std::memcpy(&id, ids + i, 8);
        if (u32(id >> 32) != handle)
            std::memcpy(ids + kept++, &id, 8);
    }
    head->resource_count = kept;
}

void build_bone_palette(Matrix4x4* palette, u32 bone_count, const SkinData& skin,
                        const Matrix4x4* node_worlds, u32 node_count,
                        const Matrix4x4& inverse_world) {
    for (u32 bone = 0; bone < bone_count; ++bone) {
        // The skin's two arrays may differ in length, so both are checked before either is
        // indexed.
        if (bone >= skin.matrices.size() || bone >= skin.indices.size() ||
            skin.indices[bone] >= node_count)
            continue;
        // Vectors are rows here, so the product reads left to right: through the skin's matrix,
        // out to the world with the node, then back into the mesh's own space.
        Matrix4x4 m = multiply_matrices(
            multiply_matrices(skin.matrices[bone], node_worlds[skin.indices[bone]]), inverse_world);
        write_transposed(&palette[bone], m);
    }
}

// Matrices are packed: the write position advances only when one is copied, so a skipped bone
// takes up no room in out.
void write_bone_set(u8* out, u32 size, const SkinData& skin, u32 bone_set, const Matrix4x4* palette,
                    u32 bone_count, u32 node_count) {
    if (bone_set >= skin.index_lists.size())
        return;
    u32 written = 0;
    for (u32 bone : skin.index_lists[bone_set]) {
        // Tests for room before the copy: with 200 bytes three matrices fit (192), and the fourth
        // would need 256.
        if (written + 64 > size)
            return;
        // These are the tests of build_bone_palette, and the two must stay in step: an entry that
        // was skipped there was not written and must not reach a shader.
        if (bone >= bone_count || bone >= skin.matrices.size() || bone >= skin.indices.size() ||
            skin.indices[bone] >= node_count)
            continue;
        std::memcpy(out + written, &palette[bone], 64);
        written += 64;
    }
}

// Walks the nodes by index without a stack. A node is 32 bytes: six floats of bounds, then two
// signed integers. If the first is zero or more, the node is a leaf and they are its item range;
// if negative, its negation is the index to go on from when the box misses the node. So with first
// = -7 at node 0, an overlap goes on to node 1 and a miss jumps to node 7. Items appended before a
// damaged node is met stay in the array.
void query_triangle_tree(const u8* blob, u32 size, const f32 box[6], PodArray<u32>& items) {
    if (size < 12) {
        log_info("MeshObject", "A triangle tree of %u bytes has no header", size);
        return;
    }
    u32 node_count = read_at<u32>(blob, 0);
    u32 nodes = read_at<u32>(blob, 4);
    u32 list = read_at<u32>(blob, 8);
    // The sum is made in 64 bits so that large values cannot wrap round and pass. A list offset
    // equal to size is allowed and means no items.
    if (u64(nodes) + u64(node_count) * 32 > size || list > size) {
        log_info("MeshObject",
                 "A triangle tree of %u nodes at %u, items at %u, lies outside its %u "
                 "bytes",
                 node_count, nodes, list, size);
        return;
    }
    // The item count is not stored: the list runs from its offset to the end of the blob.
    u32 item_count = (size - list) / 4;
    f32 centre[3], half[3];
    for (u32 a = 0; a < 3; ++a) {
        centre[a] = (box[a] + box[a + 3]) * 0.5f;
        half[a] = (box[a + 3] - box[a]) * 0.5f;
    }
    u32 i = 0;
    while (i < node_count) {
        const u8* node = blob + nodes + u64(i) * 32;
        f32 bounds[6];
        std::memcpy(bounds, node, sizeof(bounds));
        i32 first = read_at<i32>(node, 24);
        i32 end = read_at<i32>(node, 28);
        bool overlaps = true;
        for (u32 a = 0; a < 3; ++a) {
            f32 node_centre = (bounds[a] + bounds[a + 3]) * 0.5f;
            f32 node_half = (bounds[a + 3] - bounds[a]) * 0.5f;
            // Boxes that just touch count as overlapping. The test is negated so that a NaN in the
            // bounds or the box compares false and makes the node a miss.
            if (!(std::fabs(node_centre - centre[a]) <= node_half + half[a]))
                overlaps = false;
        }
        if (overlaps) {
            if (first >= 0) {
                // first is not negative here, so end < first also catches a negative end before
                // the cast to unsigned.
                if (end < first || u32(end) > item_count) {
                    log_info("MeshObject", "Triangle tree node %u names items %d to %d of %u", i,
                             first, end, item_count);
                    return;
                }
                for (i32 k = first; k < end; ++k)
                    items.push_back(read_at<u32>(blob, list + 4 * u32(k)));
            }
            ++i;
        } else if (first < 0) {
            // Widened before negating, since the lowest 32-bit value has no positive counterpart.
            i64 next = -i64(first);
            // A target at or before this node would make the walk loop for ever.
            if (next <= i64(i)) {
                log_info("MeshObject", "Triangle tree node %u skips back to %lld", i,
                         static_cast<long long>(next));
                return;
            }
            // A skip past the last node ends the walk.
            i = next > i64(node_count) ? node_count : u32(next);
        } else {
            ++i;
        }
    }
}

// graph, geometry and skin stay null, and with no batches render returns at once.
RenderMeshObject::RenderMeshObject(Allocator& allocator, u32 culling_flags, u32 scene_graph,
                                   u32 node, const f32 local_min[3], const f32 local_max[3])
    : RenderObject(render_type_mesh), allocator(&allocator), culling_flags(culling_flags),
      scene_graph(scene_graph),
      node(node), local_min{local_min[0], local_min[1], local_min[2]}, local_max{local_max[0],
                                                                                 local_max[1],
                                                                                 local_max[2]},
      batches(allocator), palette(allocator) {}

// Passes the address of each bound's x as an array of three floats, so the bounds must hold x, y
// and z side by side. geometry and skin are kept as borrowed pointers that the destructor does not
// free, so they must outlive the twin.
RenderMeshObject::RenderMeshObject(Allocator& allocator, const MeshObject& mesh, u32 graph_handle)
    : RenderMeshObject(allocator, mesh.flags, graph_handle, mesh.node(),
                       &mesh.geometry().bounds.min.x, &mesh.geometry().bounds.max.x) {
    geometry = &mesh.geometry();
    skin = mesh.skin();
    activity_bits = mesh.visibility_flags;
    shader_pass_flags = mesh.shader_pass_flags;
    const u64 ids[3] = {
        draw_resource_id(geometry->vertices.kind, geometry->vertices.handle),
        draw_resource_id(geometry->layout.kind, geometry->layout.handle),
        draw_resource_id(geometry->indices.kind, geometry->indices.handle),
    };
    batches.set_capacity(geometry->batches.size());
    // The first primitive is turned into a first index, three indices to a triangle: a batch that
    // starts at primitive 10 starts at index 30.
    for (const korvalin::MeshBatch& source : geometry->batches) {
        // {material index, first primitive, primitive count, bone set}
        const u32 words[6] = {0, 0, source.words[2], source.words[1] * 3, 0, 1};
        u32 material = source.words[0];
        u32 handle = material < mesh.materials.size() && mesh.materials[material]
                         ? mesh.materials[material]->link.handle
                         : no_handle;
        // The batch is still added, so that a later materials message can give it a handle.
        if (handle == no_handle)
            log_info("MeshObject", "Batch %u of mesh %s has no material and is not drawn",
                     batches.size(), IdHash32::to_string(IdHash32(mesh.name)));
        DrawCommand* head = create_prepared_draw(allocator, words, ids, 3);
        // Without memory for its head the batch is left out, so there may be fewer batches than in
        // the geometry. The material pointer stays null, and the batch undrawn, until
        // resolve_materials runs.
        if (head)
            batches.push_back({head, material, handle, nullptr, source.words[3]});
    }
}

RenderMeshObject::~RenderMeshObject() {
    for (MeshBatch& batch : batches)
        allocator->deallocate(batch.head);
}

// Clears the old pointer first, so a handle that no longer resolves leaves the batch undrawn
// instead of pointing at its former material.
void RenderMeshObject::resolve_materials(RenderObjectResolver& resolver) {
    for (MeshBatch& batch : batches) {
        batch.material = nullptr;
        if (batch.material_handle != no_handle) {
            RenderObject* object = resolver.object_for_handle(batch.material_handle);
            // The type is compared before the cast because a handle may name any kind of render
            // object.
            if (object && object->type_id == render_object_type_ids[render_type_material])
                batch.material = static_cast<RenderMaterial*>(object);
            else
                log_info("MeshObject",
                         "Material %u of a mesh batch is not a material; the "
                         "batch is not drawn",
                         batch.material_handle);
        }
        update_batch_key(batch);
    }
}

void RenderMeshObject::handle_message(u32 kind, const void* payload) {
    const auto* bytes = static_cast<const u8*>(payload);
    switch (kind) {
    case mesh_set_visibility:
        activity_bits = reflection_body<MeshSetVisibility>(bytes).activity_bits;
        break;
    // Only the handles change here; material pointers and batch keys follow when resolve_materials
    // next runs. Handles are looked up by material index, so with two sent, a batch of material 2
    // gets no_handle.
    case mesh_set_materials: {
        u32 n = reflection_body<MeshSetMaterials>(bytes).count;
        const u8* handles = reflection_tail<MeshSetMaterials>(bytes);
        for (MeshBatch& batch : batches)
            batch.material_handle = batch.material_index < n
                                        ? read_at<u32>(handles, 4 * batch.material_index)
                                        : no_handle;
        break;
    }
    case mesh_set_variation:
        variation = reflection_body<MeshSetVariation>(bytes).variation;
        // The variation is part of the batch key, so the keys have to follow it.
        for (MeshBatch& batch : batches)
            update_batch_key(batch);
        break;
    case mesh_add_baked_lighting: {
        u32 handle = reflection_body<MeshBakedLighting>(bytes).resource_handle;
        // The top eight bits of the handle serve as the resource kind: 0x05000012 has kind 5. The
        // head may move, so the returned pointer must replace the stored one.
        for (MeshBatch& batch : batches)
            batch.head =
                append_resource_id(*allocator, batch.head, draw_resource_id(handle >> 24, handle));
        break;
    }
    case mesh_remove_baked_lighting: {
        u32 handle = reflection_body<MeshBakedLighting>(bytes).resource_handle;
        for (MeshBatch& batch : batches)
            remove_resource_id(batch.head, handle);
        break;
    }
    case mesh_set_sort_value:
        explicit_sort_bits = reflection_body<MeshSetSortValue>(bytes).sort_bits;
        break;
    default:
        break;
    }
}

// Hashes what the draw uses, in a fixed order: draw range, resource handles, texture handles,
// shader, variation. Three ids and a material with two texture slots make 4 + 3 + 2 + 1 + 1 = 11
// words, or 44 bytes. Words past the sixty-fourth are not hashed.
void RenderMeshObject::update_batch_key(MeshBatch& batch) const {
    DrawCommand* head = batch.head;
    u32 words[64];
    u32 n = 0;
    auto add = [&](u32 word) {
        if (n < 64)
            words[n++] = word;
    };
    add(head->start_index);
    add(head->primitive_count);
    add(head->start_vertex);
    add(head->vertex_count);
    const u64* ids = prepared_resource_ids(head);
    // Takes the upper half of the id, which is the handle; the kind in the lower half is left out.
    for (u32 i = 0; i < head->resource_count; ++i)
        add(u32(read_at<u64>(ids + i, 0) >> 32));
    if (batch.material) {
        for (const MaterialTextureSlot& slot : batch.material->texture_slots)
            add(slot.handle);
        add(batch.material->shader_name);
    }
    add(variation);
    head->batch_key = murmur_hash_64(words, i32(n * sizeof(u32)), 0);
}

// Fills one array with two palettes: for 40 bones, entries 0 to 39 hold the current pose and 40 to
// 79 the previous one. The current half is rebuilt on each call that gets that far, the previous
// half only when it may have changed.
void RenderMeshObject::build_palettes() {
    if (!skin || !graph)
        return;
    u32 bones =
        skin->matrices.size() < skin->indices.size() ? skin->matrices.size() : skin->indices.size();
    // The graph's previous worlds change only when it gains nodes, and the skin, the node and the
    // graph are the twin's for life: a previous palette built since from as many nodes is still
    // what it would be built anew.
    bool previous_current = palette_generation != ~u64(0) && palette_bones == bones &&
                            palette.size() == 2 * bones && graph->keeps_previous() &&
                            palette_nodes == graph->node_count();
    // Must come after the test above, which reads the old value. It is set before the early
    // returns, so after a failed allocation palette_stale stays false until the graph's generation
    // changes.
    palette_generation = graph->generation();
    if (palette.size() != 2 * bones) {
        palette.set_capacity(2 * bones);
        if (!palette.resize(2 * bones)) {
            log_info("MeshObject",
                     "No memory for the bone palettes of %u bones; the mesh is "
                     "drawn without its bone matrices",
                     bones);
            // With zero bones write_bone_set skips every bone and so does not read the palette.
            palette_bones = 0;
            return;
        }
    }
    palette_bones = bones;
    palette_nodes = graph->node_count();
    // render draws nothing for a node outside the graph, so no palette is needed for it.
    if (node >= palette_nodes)
        return;
    // The worlds are read as one contiguous array from node 0; the check on node above also
    // guarantees that there is a node 0.
    const Matrix4x4* worlds = &graph->world(0);
    // Without stored previous worlds both halves come from the current ones, so the skin shows no
    // movement between frames.
    const Matrix4x4* last_worlds = graph->keeps_previous() ? &graph->previous_world(0) : worlds;
    build_bone_palette(palette.data(), bones, *skin, worlds, palette_nodes,
                       Matrix4x4::inverse(worlds[node]));
    // The previous half is taken relative to the mesh node's previous world, to match the
    // last_world that render hands to the shader.
    if (!previous_current)
        build_bone_palette(palette.data() + bones, bones, *skin, last_worlds, palette_nodes,
                           Matrix4x4::inverse(last_worlds[node]));
}

void RenderMeshObject::render(RenderContext& context, const RenderCamera& camera,
                              RenderDevice* device, const RenderResourceSet* resources,
                              u64 extra_sort_bits, const ShaderConstantSet* view_constants) const {
    if (!graph || node >= graph->node_count() || batches.empty())
        return;
    const Matrix4x4& world = graph->world(node);
    const Matrix4x4& last_world = graph->keeps_previous() ? graph->previous_world(node) : world;

    // Sort depth is the distance of the node's origin from the first frustum plane, as a fraction
    // of the far range, less one step per batch. At distance 250 with range 1000 and four batches,
    // d is 0.25 - 4/65536, about 0.249939; the last batch, three steps on, is still below 0.25.
    const FrustumPlane& plane = camera.frustum[0];
    const f32* position = world.m[3];
    f32 d = (position[0] * plane.normal.x + position[1] * plane.normal.y +
             position[2] * plane.normal.z - plane.distance) /
                camera.projection.far_range -
            f32(batches.size()) * batch_depth_step;
    d = d > 0.0f ? (d < 1.0f ? d : 1.0f) : 0.0f; // NaN fails the first test: 0

    for (u32 j = 0; j < batches.size(); ++j) {
        const MeshBatch& batch = batches[j];
        // Skipped batches still use up their index j, so the depth of the others does not depend
        // on which ones draw.
        if (!batch.material)
            continue;
        // The material keeps one shader entry per pass slot; no instance means it does not draw in
        // this pass.
        ShaderInstanceEntry pass = batch.material->cache.entry(context.pass_slot());
        if (!pass.instance)
            continue;
        u8* constants = context.submit_prepared_draw(
            batch.head, pass, nullptr, 0, nullptr, explicit_sort_bits | extra_sort_bits,
            batch.material->shader_pass_flags | shader_pass_flags, d + f32(j) * batch_depth_step);
        if (!constants)
            continue;
        // Works on a copy of the block description and points it at this draw's own constants, so
        // the one shared through the material's cache is left alone.
        ShaderConstantBlock block = *pass.constants;
        block.data = constants;
        ObjectShaderContext object;
        object.device = device;
        object.block = &block;
        object.material = batch.material;
        object.resource_set = resources;
        object.constant_set = view_constants;
        object.bounds = geometry ? &geometry->bounds : nullptr;
        object.world = world;
        object.view = camera.view;
        object.projection = camera.projection_matrix;
        object.last_world = last_world;
        const ObjectShaderBindings& bindings = pass.instance->bindings;
        bindings.apply(object);
        if (!skin)
            continue;
        // Without a program the size is 0 and the offset tests below fail. Those tests also keep
        // size - bones from wrapping: with size 4096 and offset 256, 3840 bytes remain, room for
        // 60 matrices.
        u32 size = pass.instance->program ? pass.instance->program->instance_data_size : 0;
        u32 bones = bindings.bones_offset();
        if (bones != ObjectShaderBindings::no_offset && bones < size)
            write_bone_set(constants + bones, size - bones, *skin, batch.bone_set, palette.data(),
                           palette_bones, palette_nodes);
        // The previous pose starts palette_bones entries into the palette and uses the same bone
        // set, so both sets of matrices line up bone for bone.
        u32 last_bones = bindings.last_bones_offset();
        if (last_bones != ObjectShaderBindings::no_offset && last_bones < size)
            write_bone_set(constants + last_bones, size - last_bones, *skin, batch.bone_set,
                           palette.data() + palette_bones, palette_bones, palette_nodes);
    }
}

} // namespace korvalin
