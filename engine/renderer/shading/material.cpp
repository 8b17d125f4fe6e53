#include "renderer/shading/material.h"

#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/resources/texture_resource.h"
#include "script/script_type_tag.h"

#include <cstring>
#include <new>

namespace korvalin {

Material::Material(Allocator& allocator)
    : tag(script_type_tag::material), texture_slots(allocator) {}

Material* Material::clone(void* memory, Allocator& allocator, const Material& source) {
    auto* copy = new (memory) Material(allocator);
    copy->record = source.record;
    if (!source.texture_slots.empty()) {
        u32 count = source.texture_slots.size();
        copy->texture_slots.set_capacity(count > 4 ? count : 4);
        for (const MaterialTexture& slot : source.texture_slots)
            copy->texture_slots.push_back(slot);
    }
    copy->shader = source.shader;
    copy->name = source.name;
    copy->shader_pass_flags = source.shader_pass_flags;
    return copy;
}

void Material::release() {
    retire_script_handle(script_handle);
    texture_slots.set_capacity(0);
}

bool Material::assign(const Material& source) {
    if (this == &source)
        return true;
    u32 count = source.texture_slots.size();
    if (count > texture_slots.capacity()) {
        texture_slots.set_capacity(count);
        if (texture_slots.capacity() < count)
            return false;
    }
    texture_slots.clear();
    for (const MaterialTexture& slot : source.texture_slots)
        texture_slots.push_back(slot);
    record = source.record;
    shader = source.shader;
    name = source.name;
    shader_pass_flags = source.shader_pass_flags;
    return true;
}

TextureResource* Material::texture(u32 slot) const {
    for (const MaterialTexture& entry : texture_slots) {
        if (entry.slot == slot)
            return entry.texture;
    }
    return nullptr;
}

bool Material::has_twin() const {
    return link.handle != 0xFFFFFFFFu && link.stream && *link.stream;
}

void Material::post(u32 kind, const void* data, u32 size) {
    write_reflection_message((*link.stream)->update_buffer(0), kind,
                             render_object_type_ids[render_type_material], link.handle, data, size);
}

void Material::post_value(u32 kind, u32 variable, const f32* values, u32 count) {
    if (!has_twin())
        return;
    u8 data[4 + 16 * sizeof(f32)];
    std::memcpy(data, &variable, 4);
    std::memcpy(data + 4, values, count * sizeof(f32));
    post(kind, data, 4 + count * u32(sizeof(f32)));
}

void Material::set_texture(u32 slot, TextureResource* texture) {
    MaterialTexture* found = nullptr;
    for (MaterialTexture& entry : texture_slots) {
        if (entry.slot == slot)
            found = &entry;
    }
    if (found)
        found->texture = texture;
    else
        texture_slots.push_back({slot, 0, texture});
    if (!has_twin())
        return;
    const u32 data[2] = {slot, texture ? texture->handle : no_render_handle};
    post(material_set_texture, data, sizeof(data));
}

void Material::set_shader(u32 name_of_shader) {
    shader = name_of_shader;
    if (has_twin())
        post(material_set_shader, &shader, sizeof(shader));
}

void Material::set_shader_pass_flags(u64 mask) {
    // A material without a world (a default instance, shared by every user that clones it) keeps
    // its mask.
    if (!link.stream || mask == shader_pass_flags)
        return;
    shader_pass_flags = mask;
    if (*link.stream)
        post(material_set_shader_pass_flags, &mask, sizeof(mask));
}

void Material::set_scalar(u32 variable, f32 value) {
    post_value(material_set_scalar, variable, &value, 1);
}

void Material::set_scalar_element(u32 variable, u32 index, f32 value) {
    if (!has_twin())
        return;
    u8 data[12];
    std::memcpy(data, &variable, 4);
    std::memcpy(data + 4, &index, 4);
    std::memcpy(data + 8, &value, 4);
    post(material_set_scalar_element, data, sizeof(data));
}

void Material::set_vector2(u32 variable, f32 x, f32 y) {
    const f32 values[2] = {x, y};
    post_value(material_set_vector2, variable, values, 2);
}

void Material::set_vector3(u32 variable, f32 x, f32 y, f32 z) {
    const f32 values[3] = {x, y, z};
    post_value(material_set_vector3, variable, values, 3);
}

void Material::set_vector4(u32 variable, f32 x, f32 y, f32 z, f32 w) {
    const f32 values[4] = {x, y, z, w};
    post_value(material_set_vector4, variable, values, 4);
}

void Material::set_matrix4x4(u32 variable, const Matrix4x4& matrix) {
    post_value(material_set_matrix4x4, variable, &matrix.m[0][0], 16);
}

} // namespace korvalin
