// Material: the game side of a material: the shader it names, its textures by slot name and its
// shader pass flags. Default instances belong to their MaterialManager; users (meshes, lights,
// guis, environments) clone the defaults they use and register the clone with a render world
// (RenderWorld::create_object), which gives it a handle and its world's stream. From then on
// every setter sends its change to the render-side twin (RenderMaterial) as a message in update
// buffer 0 of the world's current stream; the game side keeps no copy of constant values.
//
// Messages: one kind per setter, each with its body in material_messages.h.
//
// Ownership: the owner of a clone frees it (release, then the memory); the slot array comes from
// the allocator given to clone. Scripts hold a material by its handle (script_handle.h). Threads:
// the thread that owns the world's stream (the main thread). Failure: without a twin (no handle or
// no stream) a setter changes only what the game side holds and posts nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/shading/material_messages.h"
#include "script/script_handle.h"

namespace korvalin {

struct MaterialRecord;
struct TextureResource;

struct MaterialTexture {
    u32 slot;
    u32 unused;
    TextureResource* texture; // null: none
};
static_assert(sizeof(MaterialTexture) == 16);

class Material {
public:
    // Empty: no record, shader 0, no slots, no twin.
    explicit Material(Allocator& allocator);

    // A copy in memory (of sizeof(Material)) owned by the caller, with no twin yet; its slot
    // array comes from allocator, room for at least 4 slots.
    static Material* clone(void* memory, Allocator& allocator, const Material& source);
    // Frees the slot array and retires the script handle; the caller frees the material.
    void release();
    // Takes source's record, shader, name, pass flags and texture slots, keeping its own slot
    // array, tag and twin link; posts nothing (the owner registers it again). False, with the
    // material unchanged, when the slots cannot be had.
    bool assign(const Material& source);
    // The texture of that slot; null when the slot is absent or empty.
    TextureResource* texture(u32 slot) const;

    void set_texture(u32 slot, TextureResource* texture);
    void set_shader(u32 shader);
    void set_shader_pass_flags(u64 mask);
    void set_scalar(u32 name, f32 value);
    // An index outside the variable's count writes nothing on the render side.
    void set_scalar_element(u32 name, u32 index, f32 value);
    void set_vector2(u32 name, f32 x, f32 y);
    void set_vector3(u32 name, f32 x, f32 y, f32 z);
    void set_vector4(u32 name, f32 x, f32 y, f32 z, f32 w);
    void set_matrix4x4(u32 name, const Matrix4x4& matrix);

    u32 tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;                  // the handle and the owning world's current-stream field
    const MaterialRecord* record = nullptr;
    PodArray<MaterialTexture> texture_slots;
    u32 shader = 0;
    u32 name = 0;
    u64 shader_pass_flags = 0;

private:
    bool has_twin() const;
    template <class Body> void post(u32 kind, const Body& body);
};

} // namespace korvalin
