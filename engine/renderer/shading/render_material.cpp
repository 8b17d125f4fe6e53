/*
 * Holds a material's values in per-pass constant blocks and changes them by variable name.
 * Messages end as a new field value, a texture handle or constant bytes. Value writes go through
 * write, which looks the name up in each pass and clips to the size declared there; the
 * single-element message does its own check and copy. Blocks come from binding a shader, so values
 * written before a bind find nowhere to go.
 */
#include "renderer/shading/render_material.h"

#include "renderer/core/shader_matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/shader_constants.h"

#include <cstring>

namespace korvalin {

namespace {

// Gives write, get_vector3 and the single-element message their common limit, worked out from type
// and count alone.
u64 variable_size(const MaterialVariable& variable) {
    return shader_variable_size(ShaderVariable{variable.type, variable.count, 0, 0});
}

} // namespace

RenderMaterial::RenderMaterial(Allocator& allocator)
    : RenderObject(render_type_material), texture_slots(allocator), cache(allocator) {}

RenderMaterial::RenderMaterial(Allocator& allocator, const Material& material,
                               ShaderManager* shaders)
    : RenderObject(render_type_material), texture_slots(allocator), shader_name(material.shader),
      material_name(material.name), cache(allocator),
      shader_pass_flags(material.shader_pass_flags) {
    // Binding comes first because apply_parameters writes into the cache's blocks; on an empty
    // cache the record's values would be lost.
    bind(shader_name, shaders);
    if (material.record)
        apply_parameters(*material.record);
    texture_slots.set_capacity(material.texture_slots.size());
    for (const MaterialTexture& slot : material.texture_slots) {
        const TextureResource* texture = slot.texture;
        texture_slots.push_back(texture
                                    ? MaterialTextureSlot{slot.slot, texture->kind, texture->handle}
                                    : MaterialTextureSlot{slot.slot, 0, no_render_handle});
    }
}

RenderMaterial::~RenderMaterial() {
    cache.clear();
}

void RenderMaterial::bind(u32 shader, ShaderManager* shaders) {
    if (shaders)
        shaders->find_shader(shader, cache);
}

void RenderMaterial::resolve_shader(ShaderManager& shaders) {
    bind(shader_name, &shaders);
}

void RenderMaterial::write(u32 name, const void* value, u32 size, u32 offset) {
    for (const ShaderInstanceEntry& entry : cache.entries) {
        if (!entry.instance || !entry.constants)
            continue;
        const MaterialVariable* variable = entry.instance->bindings.find_material_variable(name);
        if (!variable)
            continue;
        const u64 room = variable_size(*variable);
        if (offset >= room)
            continue;
        // The check above keeps offset below room, so the subtraction cannot wrap. A 12-byte
        // vector3 sent to a 4-byte scalar copies 4 bytes; a scalar sent to a vector4 leaves its
        // last 12 bytes alone.
        const u64 bytes = size < room - offset ? size : room - offset;
        std::memcpy(entry.constants->data + variable->offset + offset, value, bytes);
    }
}

void RenderMaterial::apply_parameters(const MaterialRecord& from) {
    for (const ShaderVariable& parameter : from.parameters) {
        if (parameter.type > shader_vector4)
            continue;
        // Hands over a single element, however many the parameter declares; write then clips it to
        // what each pass has room for.
        write(parameter.name, from.parameter_data.data() + parameter.offset,
              shader_element_size(parameter.type));
    }
}

// A name already in the list gets its handle replaced in place, so repeated messages for one slot
// do not make the list grow.
void RenderMaterial::set_texture(u32 slot, u32 handle) {
    for (MaterialTextureSlot& entry : texture_slots) {
        if (entry.name == slot) {
            entry.handle = handle;
            return;
        }
    }
    texture_slots.push_back({slot, render_resource_texture, handle});
}

void RenderMaterial::set_scalar(u32 name, f32 value) {
    write(name, &value, sizeof(value));
}

void RenderMaterial::set_vector3(u32 name, const Vector3& value) {
    const f32 values[3] = {value.x, value.y, value.z};
    write(name, values, sizeof(values));
}

// The program's blocks take matrices transposed, so the bytes are reordered in a local buffer
// first. Callers pass the matrix untransposed.
void RenderMaterial::set_matrix4x4(u32 name, const Matrix4x4& matrix) {
    u8 transposed[64];
    write_transposed(transposed, matrix);
    write(name, transposed, sizeof(transposed));
}

bool RenderMaterial::get_vector3(u32 name, Vector3& out) const {
    for (const ShaderInstanceEntry& entry : cache.entries) {
        if (!entry.instance || !entry.constants)
            continue;
        const MaterialVariable* variable = entry.instance->bindings.find_material_variable(name);
        if (!variable)
            continue;
        // Zeros stand in for components the variable lacks: a scalar holding 2 comes back as (2,
        // 0, 0).
        f32 values[3] = {};
        const u64 room = variable_size(*variable);
        std::memcpy(values, entry.constants->data + variable->offset, room < 12 ? room : 12);
        out = Vector3{values[0], values[1], values[2]};
        return true;
    }
    return false;
}

void RenderMaterial::handle_message(u32 kind, const void* payload, ShaderManager* shaders) {
    const auto* bytes = static_cast<const u8*>(payload);
    switch (kind) {
    case material_set_texture: {
        const auto& body = reflection_body<MaterialSetTexture>(bytes);
        set_texture(body.slot, body.texture);
        break;
    }
    case material_set_shader:
        // The name is stored even when there is no manager to bind with, so a later resolve_shader
        // uses the new one.
        shader_name = reflection_body<MaterialSetShader>(bytes).shader;
        bind(shader_name, shaders);
        break;
    case material_set_shader_pass_flags:
        shader_pass_flags = reflection_body<MaterialSetShaderPassFlags>(bytes).mask;
        break;
    case material_set_scalar:
        write_values(reflection_body<MaterialSetScalar>(bytes));
        break;
    case material_set_scalar_element: {
        // The world side passes -1 for "no element"; like any index past the declared count it
        // writes nothing, so it can never reach the next variable.
        const auto& body = reflection_body<MaterialSetScalarElement>(bytes);
        for (const ShaderInstanceEntry& entry : cache.entries) {
            if (!entry.instance || !entry.constants)
                continue;
            const MaterialVariable* variable =
                entry.instance->bindings.find_material_variable(body.name);
            // A declared count of 0 stands for one element. The byte check runs in 64 bits so the
            // product cannot wrap: index 3 of four scalars ends at 3 * 4 + 4 = 16, just inside 16
            // bytes.
            if (!variable || body.index >= (variable->count ? variable->count : 1) ||
                u64(body.index) * 4 + 4 > variable_size(*variable))
                continue;
            std::memcpy(entry.constants->data + variable->offset + body.index * 4, &body.value, 4);
        }
        break;
    }
    case material_set_vector2:
        write_values(reflection_body<MaterialSetVector2>(bytes));
        break;
    case material_set_vector3:
        write_values(reflection_body<MaterialSetVector3>(bytes));
        break;
    case material_set_vector4:
        write_values(reflection_body<MaterialSetVector4>(bytes));
        break;
    case material_set_matrix4x4: {
        const auto& body = reflection_body<MaterialSetMatrix4x4>(bytes);
        Matrix4x4 matrix;
        std::memcpy(&matrix.m[0][0], body.values, sizeof(matrix.m));
        set_matrix4x4(body.name, matrix);
        break;
    }
    case material_set_record: {
        const MaterialRecord* from = reflection_body<MaterialSetRecord>(bytes).record;
        if (!from)
            break;
        // The new shader is bound before the parameters are written, so they reach its blocks.
        // Texture slots, material_name and shader_pass_flags stay as they were.
        shader_name = from->shader;
        bind(shader_name, shaders);
        apply_parameters(*from);
        break;
    }
    default:
        break;
    }
}

} // namespace korvalin
