/*
 * Holds the game-side state of a material and forwards changes to its render-side twin. Texture,
 * shader and pass flag setters update the local fields first and then post a message if the link
 * allows it, while constant setters have nothing local to update and only post. Copies, made by
 * clone or assign, take the material's content but not its link or script handle, so a new copy
 * stays silent until it is registered.
 */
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
    // The record is shared by pointer, not copied, so it has to outlive the clone.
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
    // Without this test the clear below would empty the very slots that are about to be copied.
    if (this == &source)
        return true;
    u32 count = source.texture_slots.size();
    // Room is secured before anything is changed, so a failure leaves the material as it was and
    // the copying below needs no further memory.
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

// The link holds the address of the world's stream field, not the stream itself, so both levels
// are tested, and a stream swapped by the world is picked up at the next call.
bool Material::has_twin() const {
    return link.handle != 0xFFFFFFFFu && link.stream && *link.stream;
}

// Follows the stream pointer without a test, so callers must check the link first.
template <class Body> void Material::post(u32 kind, const Body& body) {
    write_reflection_message((*link.stream)->update_buffer(0), kind,
                             render_object_type_ids[render_type_material], link.handle, body);
}

void Material::set_texture(u32 slot, TextureResource* texture) {
    MaterialTexture* found = nullptr;
    for (MaterialTexture& entry : texture_slots) {
        if (entry.slot == slot)
            found = &entry;
    }
    // A null texture is stored in the slot too; the slot is kept, and the twin is told with
    // no_render_handle.
    if (found)
        found->texture = texture;
    else
        texture_slots.push_back({slot, 0, texture});
    if (!has_twin())
        return;
    post(material_set_texture,
         MaterialSetTexture{slot, texture ? texture->handle : no_render_handle});
}

void Material::set_shader(u32 name_of_shader) {
    shader = name_of_shader;
    if (has_twin())
        post(material_set_shader, MaterialSetShader{shader});
}

void Material::set_shader_pass_flags(u64 mask) {
    // A material without a world (a default instance, shared by every user that clones it) keeps
    // its mask.
    if (!link.stream || mask == shader_pass_flags)
        return;
    shader_pass_flags = mask;
    if (*link.stream)
        post(material_set_shader_pass_flags, MaterialSetShaderPassFlags{mask});
}

// Nothing is stored here, so a value set before the twin exists is lost and must be set again
// after registration. The other constant setters below behave the same way.
void Material::set_scalar(u32 variable, f32 value) {
    if (has_twin())
        post(material_set_scalar, MaterialSetScalar{variable, {value}});
}

void Material::set_scalar_element(u32 variable, u32 index, f32 value) {
    if (has_twin())
        post(material_set_scalar_element, MaterialSetScalarElement{variable, index, value});
}

void Material::set_vector2(u32 variable, f32 x, f32 y) {
    if (has_twin())
        post(material_set_vector2, MaterialSetVector2{variable, {x, y}});
}

void Material::set_vector3(u32 variable, f32 x, f32 y, f32 z) {
    if (has_twin())
        post(material_set_vector3, MaterialSetVector3{variable, {x, y, z}});
}

void Material::set_vector4(u32 variable, f32 x, f32 y, f32 z, f32 w) {
    if (has_twin())
        post(material_set_vector4, MaterialSetVector4{variable, {x, y, z, w}});
}

void Material::set_matrix4x4(u32 variable, const Matrix4x4& matrix) {
    if (!has_twin())
        return;
    MaterialSetMatrix4x4 body{variable, {}};
    // Copies the elements in the order they have in memory, without transposing; the byte count
    // comes from the message body.
    std::memcpy(body.values, &matrix.m[0][0], sizeof(body.values));
    post(material_set_matrix4x4, body);
}

} // namespace korvalin
