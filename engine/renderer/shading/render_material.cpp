#include "renderer/shading/render_material.h"

#include "renderer/core/shader_matrix.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/shader_constants.h"

#include <cstring>

namespace korvalin {

namespace {

template <class T> T read(const void* payload, u32 offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(payload) + offset, sizeof(T));
    return value;
}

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
        const u64 bytes = size < room - offset ? size : room - offset;
        std::memcpy(entry.constants->data + variable->offset + offset, value, bytes);
    }
}

void RenderMaterial::apply_parameters(const MaterialRecord& from) {
    for (const ShaderVariable& parameter : from.parameters) {
        if (parameter.type > shader_vector4)
            continue;
        write(parameter.name, from.parameter_data.data() + parameter.offset,
              shader_element_size(parameter.type));
    }
}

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
        f32 values[3] = {};
        const u64 room = variable_size(*variable);
        std::memcpy(values, entry.constants->data + variable->offset, room < 12 ? room : 12);
        out = Vector3{values[0], values[1], values[2]};
        return true;
    }
    return false;
}

void RenderMaterial::handle_message(u32 kind, const void* payload, ShaderManager* shaders) {
    // Values start after the type id, the handle and, for values, the variable's name.
    const u8* values = static_cast<const u8*>(payload) + 12;
    const u32 name = read<u32>(payload, 8);
    switch (kind) {
    case material_set_texture:
        set_texture(name, read<u32>(payload, 12));
        break;
    case material_set_shader:
        shader_name = name;
        bind(shader_name, shaders);
        break;
    case material_set_shader_pass_flags:
        shader_pass_flags = read<u64>(payload, 8);
        break;
    case material_set_scalar:
        write(name, values, 4);
        break;
    case material_set_scalar_element: {
        // The world side passes -1 for "no element"; like any index past the declared count it
        // writes nothing, so it can never reach the next variable.
        const u32 index = read<u32>(payload, 12);
        for (const ShaderInstanceEntry& entry : cache.entries) {
            if (!entry.instance || !entry.constants)
                continue;
            const MaterialVariable* variable =
                entry.instance->bindings.find_material_variable(name);
            if (!variable || index >= (variable->count ? variable->count : 1) ||
                u64(index) * 4 + 4 > variable_size(*variable))
                continue;
            std::memcpy(entry.constants->data + variable->offset + index * 4, values + 4, 4);
        }
        break;
    }
    case material_set_vector2:
    case material_set_vector3:
    case material_set_vector4:
        write(name, values, 4 * (kind - material_set_vector2 + 2));
        break;
    case material_set_matrix4x4: {
        Matrix4x4 matrix;
        std::memcpy(&matrix.m[0][0], values, sizeof(matrix.m));
        set_matrix4x4(name, matrix);
        break;
    }
    case material_set_record: {
        const auto* from = reinterpret_cast<const MaterialRecord*>(read<u64>(payload, 8));
        if (!from)
            break;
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
