/*
 * Turns a program's variables and resources into a flat list of offset bindings once, then replays
 * that list for each draw. bind walks the program's resources and sends each local constant either
 * to add_automatic, when its hashed name is known, or to the sorted material-variable table. apply
 * runs through the list and writes matrices, resource handles and lights into the context's block,
 * then lets the constant set write last. Skinning palettes get no binding, only a remembered
 * offset. bind must have run before apply has anything to write.
 */
#include "renderer/shading/object_shader_bindings.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/object_lights.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// The position in this list is the ObjectVariable value: the constructor stores it beside the hash
// and add_automatic switches on it. "lights" stands at 13 because object_lights is 13, so a name
// added or moved here must move in the enum too.
constexpr const char* object_variable_names[object_variable_count] = {"bones",
                                                                      "last_bones",
                                                                      "world",
                                                                      "inv_world",
                                                                      "view",
                                                                      "inv_view",
                                                                      "proj",
                                                                      "world_view",
                                                                      "inv_world_view",
                                                                      "view_proj",
                                                                      "inv_view_proj",
                                                                      "world_view_proj",
                                                                      "bounding_volume",
                                                                      "lights",
                                                                      "last_world"};

// Bytes an automatic variable's binding writes at the least (the lights one record); 0 for the
// palettes, which the owners write.
u32 written_size(u32 index) {
    // The two palettes hold the lowest indices, so one comparison covers both. Their 0 lets a
    // palette of whatever declared size pass the check in bind; the other values are at least one
    // matrix of 16 floats, 64 bytes.
    return index <= object_last_bones ? 0 : 64;
}

// The default case serves object_matrix_world. The result refers into the context and lasts only
// as long as it does.
const Matrix4x4& context_matrix(const ObjectShaderContext& context, u64 which) {
    switch (which) {
    case object_matrix_view:
        return context.view;
    case object_matrix_projection:
        return context.projection;
    case object_matrix_last_world:
        return context.last_world;
    default:
        return context.world;
    }
}

// The offset counts from the start of the block's data, and the caller answers for the value
// fitting behind it.
u8* at(ObjectShaderContext& context, u32 offset) {
    return context.block->data + offset;
}

// With row vectors the transform applied first stands on the left, so world comes before view here
// and in the other products. The unnamed last parameter is there only to match
// ObjectVariableWriter.
void write_world_view(ObjectShaderContext& c, u32 offset, u64) {
    write_transposed(at(c, offset), multiply_matrices(c.world, c.view));
}
void write_inv_world_view(ObjectShaderContext& c, u32 offset, u64) {
    write_transposed(at(c, offset), Matrix4x4::inverse(multiply_matrices(c.world, c.view)));
}
void write_view_proj(ObjectShaderContext& c, u32 offset, u64) {
    write_transposed(at(c, offset), multiply_matrices(c.view, c.projection));
}
void write_inv_view_proj(ObjectShaderContext& c, u32 offset, u64) {
    write_transposed(at(c, offset), Matrix4x4::inverse(multiply_matrices(c.view, c.projection)));
}
void write_world_view_proj(ObjectShaderContext& c, u32 offset, u64) {
    write_transposed(at(c, offset),
                     multiply_matrices(multiply_matrices(c.world, c.view), c.projection));
}

// A material slot of that name decides the result even when its handle is no_render_handle, so an
// emptied slot hides a resource of the same name in the set. The resource set is asked only when
// no slot matches.
u32 resource_handle(const ObjectShaderContext& context, u32 name) {
    if (context.material) {
        for (const MaterialTextureSlot& slot : context.material->texture_slots) {
            if (slot.name == name)
                return slot.handle;
        }
    }
    if (!context.resource_set)
        return no_render_handle;
    RenderResource* resource = context.resource_set->find(name);
    // These kinds can stand for a different target at draw time, so the device picks the actual
    // one, and its answer may be null. Without a device the found resource's own handle is used.
    if (resource && context.device &&
        (resource->kind == render_resource_render_target ||
         resource->kind == render_resource_sized_render_target ||
         resource->kind == render_resource_back_buffer))
        resource = context.device->resolve_resource(resource, -1);
    return resource ? resource->handle : no_render_handle;
}

} // namespace

ObjectShaderBindings::ObjectShaderBindings(Allocator& allocator)
    : bindings_(allocator), automatic_names_(allocator), material_variables_(allocator) {
    // Entries go in by index while lookups go by hash, so the map must be sorted before bind first
    // calls find.
    for (u32 i = 0; i < object_variable_count; ++i)
        automatic_names_.entries().push_back({IdHash32(object_variable_names[i]).id, i});
    automatic_names_.sort();
}

// Clearing the lists and both offsets first lets the same object be bound again after a refresh
// without keeping entries of the old program. The automatic names and word stay as they are. The
// instance must have a program.
void ObjectShaderBindings::bind(const ShaderProgramInstance& instance) {
    bindings_.clear();
    material_variables_.clear();
    bones_offset_ = no_offset;
    last_bones_offset_ = no_offset;
    const ShaderProgram& program = *instance.program;
    u32 description = 0;
    for (const ShaderProgramResource& resource : program.resources) {
        // The comparison relies on the order of the kinds: those up to
        // shader_resource_shared_constants are constant buffers, those above it take a handle. For
        // a handle the source is the resource's name, looked up again at every apply.
        if (resource.kind > shader_resource_shared_constants) {
            bindings_.push_back(
                {resource.slot_offset, object_binding_resource, resource.name, nullptr});
            continue;
        }
        if (description >= program.constant_buffers.size())
            continue;
        // The descriptions run parallel to the constant buffers among the resources, so the index
        // advances before the kind is tested. With a texture, a shared buffer and a local buffer,
        // the shared one uses up description 0 and the local one gets description 1; skipping the
        // shared one without counting it would give the local buffer the wrong layout.
        const ShaderConstantBufferDesc& desc = program.constant_buffers[description++];
        if (resource.kind != shader_resource_local_constants)
            continue;
        for (const ShaderVariable& variable : desc.variables) {
            // Both parts are needed for an offset in the whole block: a buffer at 256 with a
            // variable at 64 gives 320.
            u32 offset = desc.offset + variable.offset;
            const u32* index = automatic_names_.find(variable.name);
            if (!index) {
                material_variables_.push_back(
                    {variable.name, variable.type, variable.count, variable.name, offset});
                continue;
            }
            // A name declared smaller than its value is left alone rather than overrun.
            if (shader_variable_size(variable) < written_size(*index))
                continue;
            // A variable declared without an array has count 0, which would leave "lights" with no
            // record, so it counts as 1.
            add_automatic(*index, offset, variable.count ? variable.count : 1);
        }
    }
    // find_material_variable does a binary search by name and finds entries only in this order.
    std::sort(material_variables_.begin(), material_variables_.end(),
              [](const MaterialVariable& a, const MaterialVariable& b) { return a.name < b.name; });
}

void ObjectShaderBindings::add_automatic(u32 index, u32 offset, u32 count) {
    auto copy = [&](u32 kind, u32 matrix) { bindings_.push_back({offset, kind, matrix, nullptr}); };
    // The count travels as the source word; of the writers here only write_object_lights reads it.
    auto writer = [&](ObjectVariableWriter write) {
        bindings_.push_back({offset, object_binding_writer, count, write});
    };
    switch (index) {
    case object_bones:
        // No binding is added, so apply leaves the palette's bytes alone. If the name occurs
        // twice, the later offset replaces the earlier.
        bones_offset_ = offset;
        break;
    case object_last_bones:
        last_bones_offset_ = offset;
        break;
    case object_world:
        copy(object_binding_copy, object_matrix_world);
        break;
    case object_inv_world:
        copy(object_binding_inverse, object_matrix_world);
        break;
    case object_view:
        copy(object_binding_copy, object_matrix_view);
        break;
    case object_inv_view:
        copy(object_binding_inverse, object_matrix_view);
        break;
    case object_proj:
        copy(object_binding_copy, object_matrix_projection);
        break;
    case object_world_view:
        writer(write_world_view);
        break;
    case object_inv_world_view:
        writer(write_inv_world_view);
        break;
    case object_view_proj:
        writer(write_view_proj);
        break;
    case object_inv_view_proj:
        writer(write_inv_view_proj);
        break;
    case object_world_view_proj:
        writer(write_world_view_proj);
        break;
    case object_bounding_volume:
        writer(write_bounding_volume);
        break;
    case object_lights:
        writer(write_object_lights);
        break;
    case object_last_world:
        copy(object_binding_copy, object_matrix_last_world);
        break;
    default:
        break;
    }
}

// The bindings are only read and the results go to the context, which is why threads can share
// them as long as each brings its own context and block.
void ObjectShaderBindings::apply(ObjectShaderContext& context) const {
    context.word = word;
    for (const ObjectBinding& binding : bindings_) {
        switch (binding.kind) {
        case object_binding_writer:
            binding.writer(context, binding.offset, binding.source);
            break;
        case object_binding_resource: {
            u32 handle = resource_handle(context, u32(binding.source));
            std::memcpy(at(context, binding.offset), &handle, 4);
            break;
        }
        case object_binding_copy:
            write_transposed(at(context, binding.offset), context_matrix(context, binding.source));
            break;
        case object_binding_inverse:
            // The inverse is computed anew for each such binding at each draw, from the context's
            // matrix before it is transposed.
            write_transposed(at(context, binding.offset),
                             Matrix4x4::inverse(context_matrix(context, binding.source)));
            break;
        default:
            break;
        }
    }
    // This comes after the loop so that a value of the object's own replaces an automatic one
    // written to the same place.
    if (context.constant_set)
        context.constant_set->apply_to_block(*context.block, *this);
}

// The rows are min, max and extent in local space: min (-1, 0, -1) and max (1, 2, 1) give an
// extent row of (2, 2, 2, 0). Without bounds the block keeps the bytes it had.
void write_bounding_volume(ObjectShaderContext& context, u32 offset, u64) {
    if (!context.bounds)
        return;
    const BoundingVolume& box = *context.bounds;
    Matrix4x4 rows = {{{box.min.x, box.min.y, box.min.z, 0.0f},
                       {box.max.x, box.max.y, box.max.z, 0.0f},
                       {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 0.0f},
                       {0.0f, 0.0f, 0.0f, 0.0f}}};
    write_transposed(at(context, offset), rows);
}

// Candidates come from the constant set's frustum lights. If the set or either variable is
// missing, the slots still get empty records, but without bounds nothing is written at all.
void write_object_lights(ObjectShaderContext& context, u32 offset, u64 source) {
    if (!context.bounds)
        return;
    u32 n = u32(std::min<u64>(source, max_object_lights));
    i32 chosen[max_object_lights];
    // rank_lights may not run, and when it does it sets only the first n entries, so -1 has to be
    // in place beforehand.
    std::fill(chosen, chosen + max_object_lights, -1);
    const ShaderConstantSet* set = context.constant_set;
    const ShaderVariable* lights = nullptr;
    if (set && set->data()) {
        lights = set->find_variable(IdHash32("frustum_lights").id);
        const ShaderVariable* count = set->find_variable(IdHash32("n_frustum_lights").id);
        if (lights && count) {
            f32 given;
            std::memcpy(&given, set->data() + count->offset, 4);
            // Never more records than the variable holds, whatever the count says.
            f64 held = f64(shader_variable_size(*lights) / 64);
            // The count is stored as a float. A negative or NaN count fails the comparison and
            // gives 0, and the limit is applied before the conversion, so a huge value cannot
            // overflow it: with 640 bytes declared, held is 10 and a count of 12 gives 10.
            u32 light_count = given > 0.0f ? u32(std::min<f64>(given, held)) : 0;
            // score_light subtracts light positions from the sphere's centre, so the local sphere
            // must first be moved into world space.
            BoundingSphere sphere =
                transform_bounding_sphere(bounding_sphere_from_box(*context.bounds), context.world);
            rank_lights(sphere, reinterpret_cast<const f32*>(set->data() + lights->offset),
                        light_count, n, chosen);
        }
    }
    f32 empty[16];
    empty_light_record(empty);
    // An index of 0 or more can only come from rank_lights, so set and lights are not null when
    // they are used here. Records are copied as they are, being transposed already, and slot order
    // is not order of strength.
    for (u32 i = 0; i < n; ++i) {
        const void* record =
            chosen[i] >= 0 ? set->data() + lights->offset + 64 * u32(chosen[i]) : (void*)empty;
        std::memcpy(at(context, offset + 64 * i), record, 64);
    }
}

} // namespace korvalin
