// RenderMaterial: the render-side twin of a registered Material: its texture slots, which draws
// bind by name, and a shader instance cache bound to its shader, whose per-pass constant blocks
// hold the material's values. It changes only through the messages its Material posts (kinds and
// bodies: material_messages.h), applied by the render world.
//
// Made by RenderWorld::create_object on the main thread in the render world's allocator (binding
// the cache there, under the shader manager's lock), then used and deleted on the render thread.
// Failure: a shader that is not registered leaves the cache empty (logged by the shader manager),
// so value messages change nothing and the material draws nothing; a later shader message that
// names an unknown shader keeps the previous binding. A variable that no pass has is ignored;
// every write is bounded by the size the program declares for the variable, and an element
// index outside the declared count writes nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/core/render_object.h"
#include "renderer/shading/material_messages.h"
#include "renderer/shading/shader_manager.h"

namespace korvalin {

class Material;
struct MaterialRecord;

// A texture the material binds by slot name; handle -1 for none.
struct MaterialTextureSlot {
    u32 name;
    u32 kind;
    u32 handle;
};
static_assert(sizeof(MaterialTextureSlot) == 12);

class RenderMaterial final : public RenderObject {
public:
    // Empty: no shader, no slots.
    explicit RenderMaterial(Allocator& allocator);
    // The twin of material: its flags, names and slots, the cache bound to its shader (shaders
    // may be null: none) and the record's values written into it. The record is read only here.
    RenderMaterial(Allocator& allocator, const Material& material, ShaderManager* shaders);
    ~RenderMaterial() override;

    // One message of the kinds in material_messages.h, its payload as the render world hands it.
    // Other kinds are ignored.
    using RenderObject::handle_message; // the plain form stays visible beside this one
    void handle_message(u32 kind, const void* payload, ShaderManager* shaders);
    // Binds the cache again by the shader's name, carrying the values over: after the shader
    // libraries were registered again.
    void resolve_shader(ShaderManager& shaders);
    // Writes the record's scalar and vector parameters into every pass; other types keep the
    // shader's defaults.
    void apply_parameters(const MaterialRecord& record);

    // Direct access for render-side users (resource generators).
    void set_scalar(u32 name, f32 value);
    void set_vector3(u32 name, const Vector3& value);
    void set_matrix4x4(u32 name, const Matrix4x4& matrix);
    // The value in the first pass whose program has the variable; false when none has it.
    bool get_vector3(u32 name, Vector3& out) const;

    PodArray<MaterialTextureSlot> texture_slots;
    u32 shader_name = 0;
    u32 material_name = 0;
    ShaderInstanceCache cache;
    u64 shader_pass_flags = 0;
    // No pointer to the material's record is kept: the record belongs to the material resource,
    // which can be unloaded or reloaded while this twin lives on the render thread.

private:
    // Writes size bytes of value at the variable in every pass that has it, at most the
    // variable's size from byte offset on.
    void write(u32 name, const void* value, u32 size, u32 offset = 0);
    template <u32 Count> void write_values(const MaterialSetValues<Count>& body) {
        write(body.name, body.values, sizeof(body.values));
    }
    void set_texture(u32 slot, u32 handle);
    void bind(u32 shader, ShaderManager* shaders);
};

} // namespace korvalin
