// The messages a Material posts to its render-side twin RenderMaterial: one body per kind, after
// the ReflectionMessageHead, written by write_reflection_message and read by reflection_body
// (state_reflection_stream.h), so both sides take every field from the same struct. Each body
// keeps the bytes the kind has always had.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct MaterialRecord;

enum MaterialMessage : u32 {
    material_set_texture = 0,
    material_set_shader = 1,
    material_set_shader_pass_flags = 2,
    material_set_scalar = 3,
    material_set_scalar_element = 4,
    material_set_vector2 = 5,
    material_set_vector3 = 6,
    material_set_vector4 = 7,
    material_set_matrix4x4 = 8,
    material_set_record = 9,
};

struct MaterialSetTexture {
    u32 slot;    // IdHash32 of the slot name
    u32 texture; // render handle; no_render_handle: none
};
static_assert(sizeof(MaterialSetTexture) == 8);

struct MaterialSetShader {
    u32 shader; // IdHash32
};
static_assert(sizeof(MaterialSetShader) == 4);

struct MaterialSetShaderPassFlags {
    u64 mask;
};
static_assert(sizeof(MaterialSetShaderPassFlags) == 8);

// Kinds set_scalar (1 float), set_vector2/3/4 (2, 3, 4) and set_matrix4x4 (16, the matrix as the
// game holds it, row by row).
template <u32 Count> struct MaterialSetValues {
    u32 name; // IdHash32 of the variable
    f32 values[Count];
};
using MaterialSetScalar = MaterialSetValues<1>;
using MaterialSetVector2 = MaterialSetValues<2>;
using MaterialSetVector3 = MaterialSetValues<3>;
using MaterialSetVector4 = MaterialSetValues<4>;
using MaterialSetMatrix4x4 = MaterialSetValues<16>;
static_assert(sizeof(MaterialSetScalar) == 8 && sizeof(MaterialSetVector2) == 12 &&
              sizeof(MaterialSetVector3) == 16 && sizeof(MaterialSetVector4) == 20 &&
              sizeof(MaterialSetMatrix4x4) == 68);

// An index outside the variable's element count writes nothing (the game side sends -1 for "no
// element").
struct MaterialSetScalarElement {
    u32 name;
    u32 index;
    f32 value;
};
static_assert(sizeof(MaterialSetScalarElement) == 12);

// The record's shader and values; the record must live until the message is applied.
struct MaterialSetRecord {
    const MaterialRecord* record; // null: nothing changes
};
static_assert(sizeof(MaterialSetRecord) == 8);

} // namespace korvalin
