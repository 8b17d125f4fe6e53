/*
 * Keeps the constants, values and materials that a shading environment supplies to rendering, and
 * answers lookups by name. The constructor fixes the layout of the constants from the exports;
 * after that, messages write into that layout, overwrite the value block and edit the material
 * list. The list is sorted and resolved again after each edit, which the binary search in
 * find_resource relies on. Variable descriptors are read through a pointer to the resource's own
 * array, while their values come from the block held here.
 */
#include "renderer/twins/render_shading_environment.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/frustum_lights.h"
#include "renderer/twins/shading_environment_messages.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 resource_type = 10;

// An object of another type counts as missing, which makes the cast to RenderMaterial in
// find_resource valid.
RenderObject* material_for(RenderObjectResolver& resolver, u32 handle) {
    RenderObject* object = resolver.object_for_handle(handle);
    return object && object->type_id == render_type_material ? object : nullptr;
}

} // namespace

RenderShadingEnvironment::RenderShadingEnvironment(
    const PodArray<ShaderVariable>& resource_variables, const ShadingEnvironmentExport* exports,
    u32 export_count, Allocator& parent)
    : RenderObject(render_type_shading_environment), allocator("RenderShadingEnvironment", parent),
      constants(allocator), materials(allocator), variables(&resource_variables),
      values(allocator) {
    for (u32 i = 0; i < export_count; ++i) {
        const ShadingEnvironmentExport& entry = exports[i];
        // An export naming a variable the resource lacks declares nothing, and the loop goes on
        // with the next one.
        if (entry.variable >= resource_variables.size())
            continue;
        const ShaderVariable& variable = resource_variables[entry.variable];
        if (variable.type == resource_type)
            constants.add_resource({entry.name, shader_resource_texture, 0});
        else
            constants.add_variable({variable.type, variable.count, entry.name, 0});
    }
    constants.add_variable(
        {shader_matrix4x4_array, max_frustum_lights, IdHash32("frustum_lights").id, 0});
    constants.add_variable({shader_scalar, 1, IdHash32("n_frustum_lights").id, 0});
    // The layout is built once, after the last declaration, so anything added to the set has to
    // come before this call.
    constants.rebuild();
}

RenderShadingEnvironment::~RenderShadingEnvironment() = default;

void RenderShadingEnvironment::resolve_resources(RenderObjectResolver& resolver) {
    for (MaterialEntry& entry : materials)
        entry.object = material_for(resolver, entry.handle);
}

void RenderShadingEnvironment::handle_message(u32 kind, const void* payload,
                                              RenderObjectResolver& resolver) {
    const u8* bytes = static_cast<const u8*>(payload);
    switch (kind) {
    case shading_environment_materials: {
        const auto& body = reflection_body<ShadingEnvironmentMaterials>(bytes);
        const u8* pairs = reflection_tail<ShadingEnvironmentMaterials>(bytes);
        for (u32 i = 0; i < body.count; ++i) {
            // Each pair is copied out by bytes, so the tail needs no particular alignment.
            ShadingEnvironmentMaterialPair pair;
            std::memcpy(&pair, pairs + sizeof pair * i, sizeof pair);
            if (body.remove == 0) {
                // The object stays null until resolve_resources runs below. A name already present
                // is not replaced: both entries stay in the list.
                materials.push_back({pair.name, pair.handle, nullptr});
                continue;
            }
            // One pair removes at most one entry, the first with that name; a name that is not
            // there changes nothing.
            for (u32 k = 0; k < materials.size(); ++k) {
                if (materials[k].name == pair.name) {
                    materials.erase(&materials[k]);
                    break;
                }
            }
        }
        // Lookups need ascending names. The stable sort keeps entries with equal names in the
        // order they were added, so find_resource returns the earliest of them.
        std::stable_sort(
            materials.begin(), materials.begin() + materials.size(),
            [](const MaterialEntry& a, const MaterialEntry& b) { return a.name < b.name; });
        resolve_resources(resolver);
        break;
    }
    case shading_environment_constant: {
        const auto& body = reflection_body<ShadingEnvironmentConstant>(bytes);
        const u8* data = reflection_tail<ShadingEnvironmentConstant>(bytes);
        if (body.is_value != 0) {
            // The null check has to come before the slot is used as an index into the variables
            // below.
            u8* target = constants.variable_data(body.slot);
            if (!target)
                break;
            // The copy stops at the smaller of the two sizes: 16 bytes sent to a 4-byte scalar
            // write 4, and 4 bytes sent to a 16-byte vector leave the other 12 as they were.
            u64 room = shader_variable_size(constants.variables()[body.slot]);
            if (body.size != 0 && room != 0)
                std::memcpy(target, data, std::min<u64>(body.size, room));
        } else if (body.size >= offsetof(ShadingResourceValue, unused)) {
            // The message may end before the unused field, so just the bytes ahead of it are
            // required and read. The temporary header exists to carry the handle into the set.
            ShadingResourceValue value{};
            std::memcpy(&value, data, offsetof(ShadingResourceValue, unused));
            RenderResource header{};
            header.handle = value.texture_handle;
            constants.set_resource_handle(body.slot, header);
        }
        break;
    }
    case shading_environment_values: {
        const auto& body = reflection_body<ShadingEnvironmentValues>(bytes);
        u32 size = body.size;
        // If the block cannot grow, the message is dropped before the copy. An empty message ends
        // here too and leaves the earlier values in place.
        if ((values.size() < size && !values.resize(size)) || size == 0)
            break;
        std::memcpy(values.data(), reflection_tail<ShadingEnvironmentValues>(bytes), size);
        break;
    }
    default:
        break;
    }
}

const ShaderVariable* RenderShadingEnvironment::find_variable(u32 name) const {
    for (const ShaderVariable& variable : *variables) {
        if (variable.name == name)
            return &variable;
    }
    return nullptr;
}

const u8* RenderShadingEnvironment::variable_value(u32 name) const {
    const ShaderVariable* variable = find_variable(name);
    if (!variable || variable->offset == 0xFFFFFFFFu)
        return nullptr;
    u32 element = variable->type == resource_type ? 16 : shader_element_size(variable->type);
    // The sum is taken in 64 bits so that a large offset cannot wrap round and pass the test. Two
    // resource entries at offset 32 end at 32 + 16 * 2 = 64, so the block must hold at least 64
    // bytes.
    u64 end = u64(variable->offset) + u64(element) * variable->count;
    return end <= values.size() ? values.data() + variable->offset : nullptr;
}

RenderMaterial* RenderShadingEnvironment::find_resource(u32 name) const {
    const MaterialEntry* end = materials.begin() + materials.size();
    const MaterialEntry* found =
        std::lower_bound(materials.begin(), end, name,
                         [](const MaterialEntry& entry, u32 key) { return entry.name < key; });
    // The search gives the first entry not below the name, which may be a different name or the
    // end, so both are checked.
    return found != end && found->name == name ? static_cast<RenderMaterial*>(found->object)
                                               : nullptr;
}

} // namespace korvalin
