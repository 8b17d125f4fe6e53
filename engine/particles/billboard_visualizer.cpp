/*
 * Draws particles as instanced quads: four shared corners, plus one record of vertex elements for
 * each particle. create works out the record's layout, chooses a material and allocates the
 * streams. render then runs the effect's program into the mapped instance stream and may sort the
 * result far to near, and submit issues the draw. The two are linked by draw_.instance_count,
 * which render clears first and sets only on success, so submit has nothing to draw after a failed
 * render. render_particle_instance calls both in turn for an effect's billboards and then draws
 * its meshes.
 */
#include "particles/billboard_visualizer.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/mutex.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_material_map.h"
#include "particles/particle_mesh_visualizer.h"
#include "particles/particle_storage.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Indexed by an element's format, which must be below 18. create adds these sizes up for both the
// stride and the position's offset, so they have to agree with what the particle program writes.
constexpr u8 element_bytes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
constexpr u32 semantic_position = 0;
constexpr u32 semantic_texcoord = 4;
constexpr u32 semantic_color = 5;
constexpr u32 format_float2 = 1;
constexpr u32 format_float3 = 2;
constexpr u32 format_float4 = 3;
constexpr u32 updatable_stream = 1;

// Four x, y pairs around the quad. The two triangles below share the diagonal from corner 0 to
// corner 2.
constexpr f32 corners[8] = {-1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 1.0f};
constexpr u16 corner_indices[6] = {0, 1, 2, 2, 3, 0};

// Faults of a record are logged once per effect resource, not once per instance: effects are
// made many times a second. The table is bounded; past it a fault is logged each time.
enum RecordFault : u64 {
    fault_sort_without_position = 1,
    fault_material_not_in_map = 2,
};
constexpr u32 max_logged_faults = 256;
// Guards the table and its count together.
Mutex logged_mutex;
u64 logged_faults[max_logged_faults];
u32 logged_fault_count = 0;

bool first_report(u64 resource_name, RecordFault fault) {
    // The fault takes the low two bits of the key, so its values must stay below 4: name 5 with
    // fault 2 gives 22. The name's top two bits are lost in the multiplication.
    u64 key = resource_name * 4 + fault;
    // Search and insertion share one lock, so two threads with the same new fault cannot both add
    // it.
    ScopedLock lock(logged_mutex);
    for (u32 i = 0; i < logged_fault_count; ++i) {
        if (logged_faults[i] == key)
            return false;
    }
    if (logged_fault_count < max_logged_faults)
        logged_faults[logged_fault_count++] = key;
    return true;
}

f32 clamp01(f32 x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; // NaN fails the first test: 0
}

// Float bits as a u32 that orders descending floats ascending; NaN after everything.
u32 descending_bits(f32 key) {
    // Positive floats already order by their bits and get the top bit set; negative ones order
    // backwards and are inverted. The final inversion turns the whole order round. 2.0 becomes
    // 0x3FFFFFFF, 1.0 becomes 0x407FFFFF and -1.0 becomes 0xBF800000, so the largest comes first.
    u32 bits;
    std::memcpy(&bits, &key, 4);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
        return 0xFFFFFFFFu;
    u32 ascending = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

} // namespace

// Writes to order the key indices from the largest key to the smallest, equal keys in their input
// order: keys {1, 3, 2} give {1, 2, 0}. The keys stay unchanged. scratch must hold twice count
// entries: the converted bits, then a second index buffer.
void sort_billboard_keys(const f32* keys, u32 count, u32* order, u32* scratch) {
    u32* bits = scratch;
    u32* other = scratch + count;
    for (u32 i = 0; i < count; ++i)
        bits[i] = descending_bits(keys[i]);
    // Few vertices: an insertion sort beats clearing the histograms.
    if (count < 64) {
        // The strict comparison stops at an equal key, which keeps ties in input order. A count of
        // zero also ends here, so the code below can read bits[0].
        for (u32 i = 0; i < count; ++i) {
            u32 j = i;
            for (; j > 0 && bits[order[j - 1]] > bits[i]; --j)
                order[j] = order[j - 1];
            order[j] = i;
        }
        return;
    }
    // Three stable counting passes of 11, 11 and 10 bits over the indices; a pass whose digit
    // every key shares moves nothing.
    constexpr u32 digits = 2048;
    // All three histograms are filled in one walk: they count digits, not places, and so stay
    // right when earlier passes move the indices.
    u32 histogram[3][digits] = {};
    for (u32 i = 0; i < count; ++i) {
        u32 b = bits[i];
        ++histogram[0][b & 2047];
        ++histogram[1][(b >> 11) & 2047];
        ++histogram[2][b >> 22];
    }
    for (u32 i = 0; i < count; ++i)
        order[i] = i;
    u32* from = order;
    u32* to = other;
    for (u32 pass = 0; pass < 3; ++pass) {
        u32 shift = 11 * pass;
        u32* counts = histogram[pass];
        // If the first key's digit accounts for all the keys, the pass would only copy. Skipping
        // it also skips the swap, so from still names the current order.
        if (counts[(bits[0] >> shift) & 2047] == count)
            continue;
        // Turns counts into the first slot of each digit: 2, 0, 3 becomes 0, 2, 2.
        u32 sum = 0;
        for (u32 d = 0; d < digits; ++d) {
            u32 n = counts[d];
            counts[d] = sum;
            sum += n;
        }
        // Walking in the order left by the previous pass keeps equal digits as they were, which
        // the result of the lower digits depends on.
        for (u32 i = 0; i < count; ++i) {
            u32 index = from[i];
            to[counts[(bits[index] >> shift) & 2047]++] = index;
        }
        u32* swap = from;
        from = to;
        to = swap;
    }
    // After an odd number of passes that moved something, the result lies in the second buffer and
    // is copied back.
    if (from != order)
        std::memcpy(order, from, sizeof(u32) * u64(count));
}

BillboardVisualizer::BillboardVisualizer(const ParticleBillboardRecord& record,
                                         Allocator& allocator, ParticleStorage& storage)
    : record_(&record), allocator_(&allocator), draw_(allocator), storage_(&storage),
      scratch_(allocator) {}

// Returns null on failure. Until the first context.allocate, a failure only has to delete the
// object; from then on the streams must be released as well. The memory for scratch and the
// resource list is therefore taken before any stream is allocated.
BillboardVisualizer* BillboardVisualizer::create(const ParticleBillboardRecord& record,
                                                 Allocator& allocator, ParticleStorage& storage,
                                                 RenderResourceContext& context,
                                                 const ParticleMaterialMap* materials,
                                                 ShaderManager* shaders, u64 resource_name) {
    u32 capacity = storage.component->capacity;
    u32 stride = 0;
    for (u32 i = 0; i < record.element_count; ++i)
        stride += element_bytes[record.elements[i].format];
    auto* visualizer = make_object<BillboardVisualizer>(allocator, record, allocator, storage);
    if (!visualizer)
        return nullptr;
    BillboardVisualizer& v = *visualizer;
    // Working memory for the particle program, for as many particles as the storage can hold. It
    // is cleared once here and not again by render.
    u64 scratch_bytes = u64(record.program.scratch_bytes) * capacity;
    if (!v.scratch_.resize(u32(scratch_bytes)) || !v.draw_.resources.resize(4)) {
        delete_object(allocator, visualizer);
        return nullptr;
    }
    if (scratch_bytes != 0)
        std::memset(v.scratch_.data(), 0, scratch_bytes);

    // The vertex: where POSITION lies, and which shader options the optional elements ask for.
    bool pivot = false, rotation = false, color = false;
    u32 position_format = 0;
    u32 offset = 0;
    for (u32 i = 0; i < record.element_count; ++i) {
        const ParticleElement& element = record.elements[i];
        // Only the first POSITION counts. offset is the sum of the elements before it: a float4
        // ahead of the position puts it at 16.
        if (element.semantic == semantic_position && v.position_offset_ < 0) {
            v.position_offset_ = i32(offset);
            position_format = element.format;
        }
        // TEXCOORD 6 asks for the pivot variant and TEXCOORD 1 for the rotation variant; a color
        // element of whatever index asks for vertex color.
        pivot |= element.semantic == semantic_texcoord && element.semantic_index == 6;
        rotation |= element.semantic == semantic_texcoord && element.semantic_index == 1;
        color |= element.semantic == semantic_color;
        offset += element_bytes[element.format];
    }
    // Sorting reads three floats at the position; a narrower one cannot be measured.
    bool measurable = v.position_offset_ >= 0 &&
                      (position_format == format_float3 || position_format == format_float4);
    v.depth_sort_ = record.depth_sort != 0 && measurable;
    if (record.depth_sort && !measurable &&
        first_report(resource_name, fault_sort_without_position))
        log_info("Particles",
                 "Billboard of effect %016llx asks for depth sorting without a float3 POSITION: "
                 "drawn unsorted",
                 static_cast<unsigned long long>(resource_name));

    // Four corners of two floats each. The sources are static arrays, so the streams can go on
    // pointing at them.
    v.corner_stream_.vertex_count = 4;
    v.corner_stream_.stride = 8;
    v.corner_stream_.source_kind = stream_source_data;
    v.corner_stream_.source = corners;
    v.index_stream_.index_count = 6;
    v.index_stream_.source_kind = stream_source_data;
    v.index_stream_.source = corner_indices;
    context.allocate(&v.corner_stream_);
    context.allocate(&v.index_stream_);

    // A material of 0 means that none is named. A material found in the map is borrowed; a missing
    // one falls through to the built-in below.
    if (materials && record.material != 0) {
        v.material_ = materials->find(record.material);
        if (!v.material_ && first_report(resource_name, fault_material_not_in_map))
            log_info("Particles",
                     "Billboard of effect %016llx names material %s that the effect lacks: "
                     "drawn with the built-in material",
                     static_cast<unsigned long long>(resource_name),
                     IdHash32::to_string(IdHash32{record.material}));
    }
    if (!v.material_) {
        // own_material_ marks the material this object must delete, while material_ is the one
        // drawn with, from either source.
        v.own_material_ = make_object<RenderMaterial>(allocator, allocator);
        if (!v.own_material_) {
            // The corner and index streams are allocated by now, and destroy does not release
            // them.
            v.release_resources(context);
            destroy(visualizer);
            return nullptr;
        }
        // The name is hashed as one string, so the suffixes must keep this order. The longest,
        // with all three, takes 38 bytes with its terminator.
        char name[48] = "billboard";
        if (pivot)
            std::strcat(name, ":PIVOT");
        if (rotation)
            std::strcat(name, ":ROTATION");
        if (color)
            std::strcat(name, ":VERTEX_COLOR");
        v.own_material_->shader_name = IdHash32(name).id;
        // Without a shader manager the cache is not filled here; render and submit give up on a
        // pass whose entry has no instance.
        if (shaders)
            shaders->find_shader(v.own_material_->shader_name, v.own_material_->cache);
        v.material_ = v.own_material_;
    }

    // The shared corner first, then the particle's elements, one set per instance.
    RenderVertexDeclaration& declaration = v.declaration_;
    // The corner is a POSITION with semantic index 1, which keeps it apart from a particle
    // position of index 0.
    declaration.channels[0] = {semantic_position, format_float2, 1, 1, 0};
    for (u32 i = 0; i < record.element_count; ++i) {
        const ParticleElement& element = record.elements[i];
        declaration.channels[i + 1] = {element.semantic, element.format, element.semantic_index, 0,
                                       1};
    }
    declaration.channel_count = record.element_count + 1;
    v.instance_stream_.mode = updatable_stream;
    v.instance_stream_.stride = stride;
    context.allocate(&v.instance_stream_);
    context.allocate(&declaration);

    // Built from the handles, so this has to follow the allocate calls.
    v.draw_.resources[0] = render_resource_id(declaration.kind, declaration.handle);
    v.draw_.resources[1] = render_resource_id(v.instance_stream_.kind, v.instance_stream_.handle);
    v.draw_.resources[2] = render_resource_id(v.corner_stream_.kind, v.corner_stream_.handle);
    v.draw_.resources[3] = render_resource_id(v.index_stream_.kind, v.index_stream_.handle);
    v.draw_.primitive_count = 2; // 6 indices
    v.draw_.vertex_count = 4;
    v.draw_.instance_count = 1;
    return visualizer;
}

// Frees only memory. Device resources need a call to release_resources first, as nothing here has
// a context to release them with.
void BillboardVisualizer::destroy(BillboardVisualizer* visualizer) {
    if (!visualizer)
        return;
    // Fetched before the deletion, because the pointer to the allocator lies in the object being
    // deleted.
    Allocator& allocator = *visualizer->allocator_;
    if (visualizer->own_material_)
        delete_object(allocator, visualizer->own_material_);
    delete_object(allocator, visualizer);
}

void BillboardVisualizer::release_resources(RenderResourceContext& context) {
    // Only the built-in material's cache is cleared; a borrowed material may serve others and is
    // left alone.
    if (own_material_)
        own_material_->cache.clear();
    context.release(&instance_stream_);
    context.release(&declaration_);
    context.release(&index_stream_);
    context.release(&corner_stream_);
}

void BillboardVisualizer::render(RenderContext& context, f32 t, const Matrix4x4& camera,
                                 u64 sort_key_bits) {
    // Cleared first, so that each early return below leaves submit with nothing to draw.
    draw_.instance_count = 0;
    ParticleStorage& storage = *storage_;
    u32 count = storage.render_count;
    // scratch_ was sized for the capacity, so a larger count would let the program run past its
    // end.
    if (count > storage.component->capacity)
        count = storage.component->capacity;
    ShaderInstanceEntry pass = material_->cache.entry(context.pass_slot());
    if (count == 0 || !pass.instance || !pass.constants || instance_stream_.stride == 0)
        return;

    // Set before mapping, as map_resource is handed the stream and not a count.
    instance_stream_.vertex_count = count;
    u8* vertices =
        context.map_resource(&instance_stream_, sort_key_bits, &pass, material_->shader_pass_flags);
    if (!vertices)
        return;
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, count);
    const ParticleRenderProgram& program = record_->program;
    // The program lies at a byte offset from the record itself, so the record must stay where it
    // was loaded and cannot be replaced by a plain copy. Each step takes the cursor by address and
    // goes on from where the last one left it.
    const u32* cursor =
        reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(record_) + program.offset);
    for (u32 i = 0; i < program.steps; ++i)
        run_particle_render_program(&cursor, &view, vertices, instance_stream_.stride, t, &camera,
                                    scratch_.data(), program.scratch_bytes);
    // Read back because the steps get the view by address and may change its count.
    count = view.count;
    // If the sort cannot get its memory, the billboard is left out of this draw instead of being
    // drawn unsorted.
    if (depth_sort_ && count > 1 && !sort(vertices, count, camera))
        return;
    draw_.instance_count = count;
}

bool BillboardVisualizer::sort(u8* vertices, u32 count, const Matrix4x4& camera) const {
    u32 stride = instance_stream_.stride;
    ScopedTempAllocator temp(thread_temp_pool());
    u32 room = count < 4 ? 4 : count;
    auto* keys = static_cast<f32*>(temp.allocate(4 * u64(room), 16).pointer);
    auto* order = static_cast<u32*>(temp.allocate(4 * u64(room), 16).pointer);
    // Eight bytes for each vertex: the two u32 halves that sort_billboard_keys needs.
    auto* scratch = static_cast<u32*>(temp.allocate(8 * u64(room), 16).pointer);
    auto* copy = static_cast<u8*>(temp.allocate(u64(stride) * count, 16).pointer);
    if (!keys || !order || !scratch || !copy)
        return false;
    // The key is the signed distance from the eye along the camera's forward axis. With the eye at
    // the origin and forward (0, 1, 0), a particle at (3, 5, 1) gets 5. Larger keys come first, so
    // far particles are drawn before near ones.
    const f32* eye = camera.m[3];
    const f32* forward = camera.m[1];
    const u8* position = vertices + position_offset_;
    for (u32 i = 0; i < count; ++i, position += stride) {
        f32 p[3];
        // Copied out because a record's stride need not keep the position aligned for floats.
        std::memcpy(p, position, sizeof p);
        keys[i] = (p[0] - eye[0]) * forward[0] + (p[1] - eye[1]) * forward[1] +
                  (p[2] - eye[2]) * forward[2];
    }
    sort_billboard_keys(keys, count, order, scratch);
    // order[i] names the record that belongs in slot i. Moving records in place would overwrite
    // some that are still to be read, hence the full copy.
    std::memcpy(copy, vertices, u64(stride) * count);
    for (u32 i = 0; i < count; ++i)
        std::memcpy(vertices + u64(i) * stride, copy + u64(order[i]) * stride, stride);
    return true;
}

void BillboardVisualizer::submit(RenderContext& context, const RenderCamera& view,
                                 const ParticleDrawArguments& arguments, f32 depth,
                                 u64 sort_key_bits) {
    if (draw_.instance_count == 0)
        return;
    // Looked up again because the entry is not kept from render; both calls must run with the same
    // pass slot to meet the same shader.
    ShaderInstanceEntry pass = material_->cache.entry(context.pass_slot());
    if (!pass.instance || !pass.constants)
        return;
    u8* constants =
        context.submit_draw(draw_, pass, sort_key_bits, material_->shader_pass_flags, depth);
    // The world matrix is identity since the vertices are already in the camera pose's space, the
    // one sort measures them in. Null constants mean there is nothing to bind.
    if (constants)
        bind_particle_draw(pass, constants, *material_, arguments, Matrix4x4::identity(), view,
                           nullptr);
}

void bind_particle_draw(const ShaderInstanceEntry& pass, u8* constants,
                        const RenderMaterial& material, const ParticleDrawArguments& arguments,
                        const Matrix4x4& world, const RenderCamera& view,
                        const BoundingVolume* bounds) {
    // Works on a copy of the block, so that pointing data at this draw's memory leaves the
    // shader's shared description unchanged.
    ShaderConstantBlock block = *pass.constants;
    block.data = constants;
    ObjectShaderContext object;
    object.device = arguments.device;
    object.block = &block;
    object.material = &material;
    object.resource_set = arguments.resources;
    object.constant_set = arguments.constants;
    object.bounds = bounds;
    object.world = world;
    object.view = view.view;
    object.projection = view.projection_matrix;
    // The same as the current world matrix, so the draw reports no movement of its own.
    object.last_world = world;
    pass.instance->bindings.apply(object);
}

// Distance from the view's first frustum plane as a share of the far range: 25 units with a far
// range of 100 gives 0.25. Points behind the plane give 0, those past the far range 1.
f32 particle_view_depth(const RenderCamera& view, const f32 position[3]) {
    const FrustumPlane& plane = view.frustum[0];
    return clamp01((position[0] * plane.normal.x + position[1] * plane.normal.y +
                    position[2] * plane.normal.z - plane.distance) /
                   view.projection.far_range);
}

// camera and view can differ: the particle programs build against the camera's pose, while depth
// and matrices come from the view being drawn.
void render_particle_instance(ParticleEffectInstance& instance, RenderContext& context,
                              const RenderCamera& camera, const RenderCamera& view,
                              const ParticleDrawArguments& arguments, u64 sort_key_bits,
                              bool shadow) {
    f32 depth = particle_view_depth(view, instance.pose.m[3]);
    // Starts one step deeper for each billboard and comes one step nearer after each one drawn, so
    // later billboards sort in front. With three, the offsets from the effect's depth are 3, 2 and
    // 1 steps. Near the far end the clamp to 1 can make some of them equal.
    f32 d = clamp01(f32(instance.billboards.size()) * billboard_depth_step + depth);
    f32 t = instance.normalized_time();
    for (BillboardVisualizer* billboard : instance.billboards) {
        // A billboard skipped in a shadow pass does not use up a depth step.
        if (shadow && billboard->storage()->component->shadow_caster == 0)
            continue;
        billboard->render(context, t, camera.world_pose, sort_key_bits);
        billboard->submit(context, view, arguments, d, sort_key_bits);
        d = clamp01(d - billboard_depth_step);
    }
    for (ParticleMeshVisualizer* mesh : instance.meshes) {
        if (shadow && mesh->storage()->component->shadow_caster == 0)
            continue;
        // Meshes get no depth from here, and their program has to run before the draw.
        mesh->run_program(t, camera.world_pose);
        mesh->draw(context, view, arguments, sort_key_bits);
    }
}

} // namespace korvalin
