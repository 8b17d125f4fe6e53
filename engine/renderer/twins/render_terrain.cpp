/*
 * Draws a terrain as many instances of one shared grid, one for each visible patch of a quadtree.
 * create_resources builds the grid and a prepared draw; resolve_handles has to find the scene
 * graph and the materials before anything is drawn. For each view, render moves the cameras into
 * terrain space, collect_patches walks the tree to choose patches by visibility and distance, and
 * the result goes into a mapped buffer that the shader reads for each instance. State belonging to
 * one view stays in local copies, so the shared members are left as they are, apart from an atomic
 * count.
 */
#include "renderer/twins/render_terrain.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_scene_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 no_handle = 0xFFFFFFFFu;
// A row of n vertices has n - 1 quads between them.
constexpr u32 grid_quads = terrain_grid_side - 1;
constexpr u32 grid_cache_size = 24;
constexpr u32 semantic_position = 0, format_float2 = 1;
// The patch buffer is read as four-float elements; the word it carries says so to the back end.
constexpr u32 patch_element_word = 2;
constexpr u32 dynamic_buffer = 1;

// Multiplies a row vector by the matrix, so translation sits in row 3 and takes effect when p[3]
// is 1. The output must not be the input array, because p is still read after out[0] is written.
void transform(const f32 p[4], const Matrix4x4& m, f32 out[4]) {
    for (u32 c = 0; c < 4; ++c)
        out[c] = p[0] * m.m[0][c] + p[1] * m.m[1][c] + p[2] * m.m[2][c] + p[3] * m.m[3][c];
}

// Writes the same values at each place the cursor found the variable, skipping places marked as
// none. The length is the smaller of the variable and the input, so three floats given to a
// two-float variable write 8 bytes.
void write_floats(u8* data, const ShaderVariableCursor& cursor, const f32* values, u32 count) {
    u32 bytes = std::min<u32>(cursor.size(), count * u32(sizeof(f32)));
    for (u32 offset : cursor.offsets) {
        if (offset != ShaderVariableCursor::none)
            std::memcpy(data + offset, values, bytes);
    }
}

void write_vector(const ShaderConstantBlock& block, const char* name, const f32* values,
                  u32 count) {
    ShaderVariableCursor cursor;
    cursor.init(IdHash32(name).id, block);
    // A shader that does not declare the name is left alone, so callers can offer values without
    // knowing which ones it uses.
    if (cursor.found())
        write_floats(block.data, cursor, values, count);
}

void write_handle(const ShaderConstantBlock& block, const char* name, u32 handle) {
    if (u8* slot = find_shader_variable(name, block))
        std::memcpy(slot, &handle, sizeof handle);
}

} // namespace

// Appends the triangles of a block of grid quads, cut into vertical bands narrow enough for one
// row of vertices to stay in the vertex cache until the next row uses it again. With 32 quads and
// a cache of 24 the bands are 22 and 10 quads wide. Indices are cut to 16 bits, so the grid must
// have no more than 65536 vertices.
void build_grid_indices(u32 start, u32 end, u32 row_start, u32 row_end, u32 row_width,
                        u32 cache_size, PodArray<u16>& out) {
    // A band wider than the cache would evict the row above before it is reused.
    while (cache_size > 2 && end - start + 1 >= cache_size) {
        // The recursive band has cache_size - 1 vertices in a row, one below the limit, so it does
        // not split again. The test on cache_size above matters too: with a cache of 2, start
        // would never advance.
        build_grid_indices(start, start + cache_size - 2, row_start, row_end, row_width, cache_size,
                           out);
        start += cache_size - 2;
    }
    u32 quads = end - start;
    // Two rows of the band do not fit when 2 * quads + 1 exceeds the cache: 22 quads give 45
    // against 24, 10 quads give 21. In the first case, triangles with a repeated vertex are put in
    // front; they cover no area and draw nothing, but they load the vertices of grid row 0 in
    // order.
    if (2 * quads + 1 > cache_size) {
        for (u32 i = start; i < end; ++i) {
            for (u32 v : {i, i, i + 1})
                out.push_back(u16(v));
        }
    }
    u32 stride = row_width + 1;
    for (u32 r = row_start; r < row_end; ++r) {
        for (u32 k = start; k < end; ++k) {
            u32 v = r * stride + k;
            // Both triangles of a quad wind the same way and share the edge from v + 1 to v +
            // stride, so face culling treats them alike.
            for (u32 index : {v, v + stride, v + 1, v + 1, v + stride, v + stride + 1})
                out.push_back(u16(index));
        }
    }
}

// Tests the box's eight corners in clip space, where x and y lie between -w and w and z between 0
// and w. The box is rejected only if all its corners are outside the same plane, so a box near a
// corner of the view may pass without being seen, but one that reaches into the view is kept. Flag
// bit 2 is set on success; a rejected box is unchanged.
bool clip_box_visible(TerrainPatchBox& box, const Matrix4x4& clip) {
    // Each of the six planes needs one corner on its inner side.
    bool inside[6] = {};
    Matrix4x4 m = multiply_matrices(box.matrix, clip);
    for (u32 corner = 0; corner < 8; ++corner) {
        f32 p[4] = {corner & 1 ? box.max[0] : box.min[0], corner & 2 ? box.max[1] : box.min[1],
                    corner & 4 ? box.max[2] : box.min[2], 1.0f};
        f32 c[4];
        transform(p, m, c);
        // The comparisons are strict, so a corner exactly on a plane does not count as inside it.
        inside[0] = inside[0] || c[0] < c[3];
        inside[1] = inside[1] || c[0] > -c[3];
        inside[2] = inside[2] || c[1] < c[3];
        inside[3] = inside[3] || c[1] > -c[3];
        inside[4] = inside[4] || c[2] > 0.0f;
        inside[5] = inside[5] || c[2] < c[3];
    }
    for (bool plane : inside) {
        if (!plane)
            return false;
    }
    box.flags |= 2;
    return true;
}

RenderTerrain::RenderTerrain(const RenderTerrainDescription& description, Allocator& allocator)
    : RenderObject(render_type_terrain), placement(description.placement), allocator_(&allocator),
      patch_nodes_(description.patch_nodes), patch_node_count_(description.patch_node_count),
      settings_(*description.settings), shader_pass_flags_(description.shader_pass_flags),
      materials_(allocator), shader_(allocator), vertices_(allocator), indices_(allocator),
      drawer_(allocator) {
    for (u32 i = 0; i < 3; ++i) {
        bounds_min_[i] = placement.local_min[i];
        bounds_max_[i] = placement.local_max[i];
    }
    patch_buffer_.element_type = patch_element_word;
    if (description.meshes)
        drawer_.build(*description.meshes);
    materials_.set_capacity(description.material_count);
    // The material pointer stays null until resolve_handles runs, and render draws nothing while
    // the base material is null.
    for (u32 i = 0; i < description.material_count; ++i)
        materials_.push_back({description.materials[i][0], description.materials[i][1], nullptr});
    // render finds the base material by binary search, which needs ascending ids. Of entries with
    // equal ids, the one listed first is found.
    std::stable_sort(materials_.begin(), materials_.end(),
                     [](const MaterialEntry& a, const MaterialEntry& b) { return a.id < b.id; });
}

void RenderTerrain::find_shader(ShaderManager* shaders) {
    // Drawing takes the base material's shader; this one is only held.
    if (shaders)
        shaders->find_shader(IdHash32("terrain").id, shader_);
}

RenderTerrain::~RenderTerrain() {
    // The prepared draw was made with this allocator in create_resources, so it goes back to the
    // same one.
    if (head_)
        allocator_->deallocate(head_);
}

void RenderTerrain::resolve_handles(RenderObjectResolver& resolver) {
    u32 material_type = render_object_type_ids[render_type_material];
    for (MaterialEntry& entry : materials_) {
        // An entry without a handle is never looked up; it ends with a null material, as does a
        // handle that leads to some other type of object.
        RenderObject* object =
            entry.handle == no_handle ? nullptr : resolver.object_for_handle(entry.handle);
        entry.material = object && object->type_id == material_type
                             ? static_cast<RenderMaterial*>(object)
                             : nullptr;
    }
    drawer_.resolve_handles(resolver);
    RenderObject* graph_object = resolver.object_for_handle(placement.scene_graph);
    graph = graph_object && graph_object->type_id == render_object_type_ids[render_type_scene_graph]
                ? static_cast<RenderSceneGraph*>(graph_object)
                : nullptr;
}

void RenderTerrain::create_resources(RenderResourceContext* context) {
    vertices_.resize(2 * terrain_grid_vertices);
    for (u32 j = 0; j < terrain_grid_side; ++j) {
        for (u32 i = 0; i < terrain_grid_side; ++i) {
            // Grid coordinates advance by 1/32 for each vertex, so vertex 16 of a row lies at 0.5.
            // The grid has no world size; each instance brings its patch's centre and size.
            vertices_[2 * (j * terrain_grid_side + i)] = f32(i) * 0.03125f;
            vertices_[2 * (j * terrain_grid_side + i) + 1] = f32(j) * 0.03125f;
        }
    }
    // build_grid_indices appends, so a repeated call would double the triangles without the clear.
    indices_.clear();
    build_grid_indices(0, grid_quads, 0, grid_quads, grid_quads, grid_cache_size, indices_);

    vertex_stream_.vertex_count = terrain_grid_vertices;
    vertex_stream_.stride = 2 * sizeof(f32);
    vertex_stream_.source_kind = stream_source_object;
    // The streams keep pointers to the member arrays, so the arrays are filled before the context
    // receives the streams and have to live as long as the streams use them.
    vertex_stream_.source = &vertices_;
    index_stream_.index_count = indices_.size();
    index_stream_.source_kind = stream_source_object;
    index_stream_.source = &indices_;
    vertex_format_.channels[0] = {semantic_position, format_float2, 0, 0, 0};
    vertex_format_.channel_count = 1;
    patch_buffer_.size = 0;
    patch_buffer_.dynamic = dynamic_buffer;
    // This has to come before the ids are made below, since those are built from the handles of
    // the resources.
    if (context) {
        context->allocate(&index_stream_);
        context->allocate(&vertex_stream_);
        context->allocate(&vertex_format_);
        context->allocate(&patch_buffer_);
    }

    if (head_)
        allocator_->deallocate(head_);
    // The third word is the triangle count, three indices each. The instance count is left to
    // render, which sets it in its own copy for each view.
    const u32 words[6] = {0, 0, indices_.size() / 3, 0, terrain_grid_vertices, 1};
    const u64 ids[3] = {
        draw_resource_id(vertex_format_.kind, vertex_format_.handle),
        draw_resource_id(vertex_stream_.kind, vertex_stream_.handle),
        draw_resource_id(index_stream_.kind, index_stream_.handle),
    };
    head_ = create_prepared_draw(*allocator_, words, ids, 3);
}

void RenderTerrain::release_resources(RenderResourceContext* context) {
    // The shader is dropped before the context check, so it is let go even when there is no
    // context to release the rest.
    shader_.clear();
    if (!context)
        return;
    for (RenderResource* resource : {static_cast<RenderResource*>(&index_stream_),
                                     static_cast<RenderResource*>(&vertex_stream_),
                                     static_cast<RenderResource*>(&vertex_format_),
                                     static_cast<RenderResource*>(&patch_buffer_)}) {
        // Resources that never received a handle, for example because create_resources ran without
        // a context, are skipped.
        if (resource->handle != no_render_handle)
            context->release(resource);
    }
}

void RenderTerrain::handle_message(u32 kind, const void* payload) {
    const auto* bytes = static_cast<const u8*>(payload);
    // Settings are replaced as a whole, so the message has to carry each layer and the base
    // material, not just what changed. Kinds other than these two are ignored.
    if (kind == terrain_set_settings)
        settings_ = reflection_body<TerrainSettings>(bytes);
    else if (kind == terrain_set_pass_flags)
        shader_pass_flags_ = reflection_body<TerrainSetPassFlags>(bytes).shader_pass_flags;
}

// Walks the quadtree from one node down and appends a patch wherever the walk stops. A node out of
// view ends its whole branch, so nothing below it is tested. Otherwise the node becomes a patch if
// it is a leaf or far enough away, and is split into four if not. The positions, the clip matrix,
// the lod point and the near plane must all be in terrain space.
void RenderTerrain::collect_patches(u32 node, const f32 centre[3], const f32 size[2], u32 depth,
                                    const Matrix4x4& clip, const f32 lod[3],
                                    const FrustumPlane& near, f32 base,
                                    PodArray<TerrainPatch>& out) const {
    // The unit reader refused trees with children outside the array or deeper than the limit;
    // the checks here only keep a damaged tree from being read outside.
    if (node >= patch_node_count_ || depth > terrain_max_patch_depth)
        return;
    const TerrainPatchNode& n = patch_nodes_[node];
    f32 w = size[0], h = size[1];
    TerrainPatchBox box;
    // The matrix carries the centre's x and y and the box is symmetric around them, while z is
    // given directly in min and max. Adding the centre's z to the matrix as well would count it
    // twice.
    box.matrix = Matrix4x4::identity();
    box.matrix.m[3][0] = centre[0];
    box.matrix.m[3][1] = centre[1];
    box.min[0] = -w / 2, box.min[1] = -h / 2, box.min[2] = centre[2] + n.z_min, box.min[3] = 0;
    box.max[0] = w / 2, box.max[1] = h / 2, box.max[2] = centre[2] + n.z_max, box.max[3] = 0;
    box.flags = 0;
    if (!clip_box_visible(box, clip))
        return;

    // The split range halves at each level: with a base of 1024 it is 2048 at the root, 1024 at
    // depth 1 and 512 at depth 2.
    f32 range = 2.0f * base / std::ldexp(1.0f, i32(depth));
    f32 parent_range = depth > 0 ? 2.0f * base / std::ldexp(1.0f, i32(depth) - 1) : 0.0f;
    f32 diagonal = std::sqrt(w * w + h * h);
    f32 dx = lod[0] - centre[0], dy = lod[1] - centre[1], dz = lod[2] - centre[2];
    f32 distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The patch's diagonal is taken off the distance, so large patches split earlier. With a base
    // of 1024, a square patch at depth 2 is 256 wide with a diagonal of about 362, and it splits
    // while the camera is nearer than about 512 + 362 = 874. The first child alone marks a leaf.
    if (n.children[0] == terrain_leaf || distance - diagonal >= range) {
        TerrainPatch patch;
        patch.size[0] = w, patch.size[1] = h;
        patch.centre[0] = centre[0], patch.centre[1] = centre[1];
        patch.depth = depth;
        patch.z_min = n.z_min;
        patch.z_max = n.z_max;
        patch.morph_start = std::min(range - parent_range, diagonal);
        patch.morph_end = parent_range - patch.morph_start;
        // This is the signed distance of the patch's centre from the near plane, provided the
        // normal has unit length; it is negative for a centre behind the plane. render sorts by
        // it.
        patch.view_depth = near.normal.x * centre[0] + near.normal.y * centre[1] +
                           near.normal.z * centre[2] - near.distance;
        patch.box = box;
        out.push_back(patch);
        return;
    }
    const f32 child_size[2] = {w / 2, h / 2};
    // The signs must match the order of the node's children: low x and low y first, then high x,
    // then both high, then high y. A parent 64 wide centred on 0 has children 32 wide centred on
    // -16 and 16.
    const f32 offsets[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (u32 k = 0; k < 4; ++k) {
        const f32 child_centre[3] = {centre[0] + offsets[k][0] * w / 4,
                                     centre[1] + offsets[k][1] * h / 4, centre[2]};
        collect_patches(n.children[k], child_centre, child_size, depth + 1, clip, lod, near, base,
                        out);
    }
}

void RenderTerrain::render(const ObjectRenderParams& params) const {
    // Without the graph, the prepared draw or the tree there is nothing to place or draw. The node
    // is checked against the graph's current count before its matrix is read.
    if (!graph || placement.node >= graph->node_count() || !head_ || patch_node_count_ == 0 ||
        !params.context || !params.camera)
        return;
    RenderContext& context = *params.context;
    const RenderCamera& camera = *params.camera;
    // Three cameras may take part: one decides what is visible, one how finely the tree is split,
    // and the main one supplies the near plane, the sort depth and the matrices for drawing. The
    // first two fall back to the main one.
    const RenderCamera& culling = params.culling_camera ? *params.culling_camera : camera;
    const RenderCamera& lod_camera = params.lod_camera ? *params.lod_camera : camera;

    const Matrix4x4& world = graph->world(placement.node);
    Matrix4x4 inverse = Matrix4x4::inverse(world);
    // Points are row vectors, so the product reads from left to right: terrain to world, world to
    // view, view to clip.
    Matrix4x4 clip =
        multiply_matrices(multiply_matrices(world, culling.view), culling.projection_matrix);
    const f32 camera_position[4] = {lod_camera.world_pose.m[3][0], lod_camera.world_pose.m[3][1],
                                    lod_camera.world_pose.m[3][2], 1.0f};
    f32 lod[4];
    transform(camera_position, inverse, lod);
    // Height is dropped, so the distance to a patch is measured in the terrain's own plane; a
    // camera high above a patch refines it as much as one close to the ground.
    lod[2] = 0.0f;

    // The near plane in terrain space, so that patches sort by their true distance wherever the
    // terrain's node places them.
    const FrustumPlane& world_near = camera.frustum[0];
    FrustumPlane near = world_near;
    const f32 n[3] = {world_near.normal.x, world_near.normal.y, world_near.normal.z};
    f32 local[3];
    for (u32 i = 0; i < 3; ++i)
        local[i] = world.m[i][0] * n[0] + world.m[i][1] * n[1] + world.m[i][2] * n[2];
    near.normal = {local[0], local[1], local[2]};
    // Moving the terrain 10 units along the normal turns a plane distance of 3 into 3 - 10 = -7 in
    // terrain space.
    near.distance =
        world_near.distance - (n[0] * world.m[3][0] + n[1] * world.m[3][1] + n[2] * world.m[3][2]);

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<TerrainPatch> patches(temp);
    const f32 centre[3] = {0.0f, 0.0f, 0.0f};
    const f32 size[2] = {bounds_max_[0] - bounds_min_[0], bounds_max_[1] - bounds_min_[1]};
    // The walk starts at node 0 with a patch as large as the bounds and centred on the terrain's
    // origin, with its width as the base of the split ranges.
    collect_patches(0, centre, size, 0, clip, lod, near, size[0], patches);
    u32 count = patches.size();
    if (count == 0)
        return;
    // Nearest patches come first, so that the depth test can reject covered pixels of those drawn
    // later.
    std::sort(patches.begin(), patches.end(), [](const TerrainPatch& a, const TerrainPatch& b) {
        return a.view_depth < b.view_depth;
    });

    const MaterialEntry* base = nullptr;
    auto found = std::lower_bound(materials_.begin(), materials_.end(), settings_.base_material,
                                  [](const MaterialEntry& entry, u32 id) { return entry.id < id; });
    if (found != materials_.end() && found->id == settings_.base_material)
        base = found;
    if (!base || !base->material)
        return;
    // A material without a program for this pass has nothing to draw the terrain with.
    ShaderInstanceEntry pass = base->material->cache.entry(context.pass_slot());
    if (!pass.instance || !pass.constants)
        return;
    u64 pass_flags = shader_pass_flags_ | base->material->shader_pass_flags;

    // The size is set on a local copy, because render is const and other views may be drawing the
    // same terrain. The member keeps a size of 0.
    RenderTypedBuffer buffer = patch_buffer_;
    buffer.size = terrain_patch_bytes * count;
    u8* records = context.map_resource(&buffer, 0, &pass, pass_flags);
    f32 depth_sum = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const TerrainPatch& patch = patches[i];
        // The sum is needed for the sort key even when the buffer could not be mapped, so the null
        // check comes after it. Centres behind the near plane count as 0.
        depth_sum += std::max(patch.view_depth, 0.0f);
        if (!records)
            continue;
        u8* record = records + i * terrain_patch_bytes;
        const f32 words[6] = {patch.centre[0], patch.centre[1], patch.size[0],
                              patch.size[1],   patch.morph_end, patch.morph_start};
        // Six floats fill bytes 0 to 23, with the end of the morph before its start. The depth
        // below goes in as a float at byte 28, the last component of the second four-float
        // element.
        std::memcpy(record, words, sizeof words);
        f32 patch_depth = f32(patch.depth);
        std::memcpy(record + 28, &patch_depth, sizeof patch_depth);
    }

    // Each view draws from a copy of the head, so views on other workers never see this count.
    alignas(8) u8 head_bytes[sizeof(DrawCommand) + 3 * sizeof(u64)];
    std::memcpy(head_bytes, head_, sizeof head_bytes);
    auto* head = reinterpret_cast<DrawCommand*>(head_bytes);
    head->instance_count = count;
    f32 far_range = camera.projection.far_range;
    // The average patch depth is scaled by the far range: depths of 10 and 30 with a far range of
    // 1000 give 0.02.
    f32 sort_depth = std::clamp(depth_sum / f32(count) / far_range, 0.0f, 1.0f);
    // Only NaN differs from itself. It passes through the clamp, for example when 0 is divided by
    // a far range of 0, and is turned into 0 here.
    if (!(sort_depth == sort_depth))
        sort_depth = 0.0f;
    u8* constants = context.submit_prepared_draw(head, pass, nullptr, 0, nullptr, params.key_bits,
                                                 pass_flags, sort_depth);
    // Views on several workers may store at the same time, so the count is atomic. No other data
    // depends on it, so relaxed order is enough.
    last_instance_count_.store(count, std::memory_order_relaxed);
    if (!constants)
        return;

    ShaderConstantBlock block = *pass.constants;
    // The layout comes from the pass, but the data pointer is that of the draw just submitted, so
    // the writes below reach this draw's constants.
    block.data = constants;
    ObjectShaderContext object;
    object.device = params.device;
    object.block = &block;
    object.material = base->material;
    object.resource_set = params.resources;
    object.constant_set = params.constants;
    object.world = world;
    object.view = camera.view;
    object.projection = camera.projection_matrix;
    // The previous world is given as the current one, so the shader sees no motion of the terrain
    // itself.
    object.last_world = world;
    pass.instance->bindings.apply(object);

    const TerrainLayer* height = settings_.layer_count > 0 ? &settings_.layers[0] : nullptr;
    TextureResource* height_map = height ? height->texture : nullptr;
    u32 hmap = 0;
    // Without a height map the handle stays 0 and the size 1 by 1, so the inverse below is 1 and
    // not a division by zero.
    f32 hmap_size[2] = {1.0f, 1.0f};
    if (height_map) {
        RenderResource* resolved = height_map;
        // A texture whose kind lies in the render target range is resolved through the device to
        // the resource that holds its handle; other textures supply their own.
        if (height_map->kind >= render_resource_render_target &&
            height_map->kind <= render_resource_back_buffer && params.device)
            resolved = params.device->resolve_resource(height_map, -1);
        hmap = resolved ? resolved->handle : 0;
        hmap_size[0] = f32(height_map->width);
        hmap_size[1] = f32(height_map->height);
    }
    write_handle(block, "hmap", hmap);
    for (u32 i = 0; i < settings_.layer_count && i < TerrainSettings::max_layers; ++i) {
        const TerrainLayer& layer = settings_.layers[i];
        // The first material layer with a texture provides the mask, and later ones are ignored.
        // If there is none, blend_mask is not written here.
        if (layer.kind == terrain_layer_material && layer.texture) {
            write_handle(block, "blend_mask", layer.texture->handle);
            break;
        }
    }
    const f32 inverse_size[2] = {1.0f / hmap_size[0], 1.0f / hmap_size[1]};
    const f32 terrain_size[3] = {bounds_max_[0] - bounds_min_[0], bounds_max_[1] - bounds_min_[1],
                                 bounds_max_[2] - bounds_min_[2]};
    write_vector(block, "hmap_size", hmap_size, 2);
    write_vector(block, "inv_hmap_size", inverse_size, 2);
    write_vector(block, "terrain_size", terrain_size, 3);
    // This is the point that patches were chosen with, in terrain space and with z at 0, so the
    // shader can measure the same distances.
    write_vector(block, "lod_camera_pos", lod, 3);
    // Gives the shader the buffer holding the patch records written above.
    write_handle(block, "idata", patch_buffer_.handle);
}

} // namespace korvalin
