// The messages a MeshObject posts to its render-side twin RenderMeshObject: one body per kind,
// after the ReflectionMessageHead (state_reflection_stream.h), and the buffer each goes to. Each
// body keeps the bytes the kind has always had.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum MeshMessage : u32 {
    mesh_set_visibility = 0,        // MeshSetVisibility (create buffer)
    mesh_set_shader_pass_flags = 1, // MeshSetShaderPassFlags (update 0)
    mesh_set_materials = 2,         // MeshSetMaterials, then the handles (create buffer)
    mesh_set_variation = 3,         // MeshSetVariation (update 0)
    mesh_add_baked_lighting = 4,    // MeshBakedLighting (create buffer)
    mesh_remove_baked_lighting = 5, // MeshBakedLighting (create buffer)
    mesh_set_sort_value = 6,        // MeshSetSortValue (create buffer)
};

// The render world switches the culling sets the flags name by the activity bits (1 scene set,
// 2 shadow casters, 4 occluders), then hands the message to the twin. Five bytes, as it always
// was: packed.
struct [[gnu::packed]] MeshSetVisibility {
    u32 culling_flags;
    u8 activity_bits;
};
static_assert(sizeof(MeshSetVisibility) == 5);

struct MeshSetShaderPassFlags {
    u64 flags;
};
static_assert(sizeof(MeshSetShaderPassFlags) == 8);

// Then count u32 material render handles (0xFFFFFFFF: none), by the geometry's material index.
struct MeshSetMaterials {
    u32 count;
    u32 handles_offset; // from the payload's start: always mesh_materials_handles_offset
};
static_assert(sizeof(MeshSetMaterials) == 8);
constexpr u32 mesh_materials_handles_offset = 16; // the head and this body
static_assert(mesh_materials_handles_offset == 8 + sizeof(MeshSetMaterials));

struct MeshSetVariation {
    u32 variation;
};
static_assert(sizeof(MeshSetVariation) == 4);

struct MeshBakedLighting {
    u32 resource_handle;
};
static_assert(sizeof(MeshBakedLighting) == 4);

// Sort-key bits, already shifted into place (mesh_sort_bits).
struct MeshSetSortValue {
    u64 sort_bits;
};
static_assert(sizeof(MeshSetSortValue) == 8);

} // namespace korvalin
