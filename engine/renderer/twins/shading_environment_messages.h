// The messages a ShadingEnvironment posts to its render-side twin RenderShadingEnvironment, all
// in update buffer 0: one body per kind after the ReflectionMessageHead
// (state_reflection_stream.h), each followed by its variable-length tail.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum ShadingEnvironmentMessage : u32 {
    shading_environment_materials = 0, // ShadingEnvironmentMaterials, then the pairs
    shading_environment_constant = 1,  // ShadingEnvironmentConstant, then the value
    shading_environment_values = 2,    // ShadingEnvironmentValues, then the block
};

// Adds or removes materials by name; count ShadingEnvironmentMaterialPair follow.
struct ShadingEnvironmentMaterials {
    u32 remove;       // 0 add, 1 remove
    u32 pairs_offset; // from the payload's start: always shading_environment_pairs_offset
    u32 count;
};
static_assert(sizeof(ShadingEnvironmentMaterials) == 12);
constexpr u32 shading_environment_pairs_offset = 20; // the head and this body
static_assert(shading_environment_pairs_offset == 8 + sizeof(ShadingEnvironmentMaterials));

struct ShadingEnvironmentMaterialPair {
    u32 name;   // IdHash32
    u32 handle; // render handle of the material's twin (ignored when removing)
};
static_assert(sizeof(ShadingEnvironmentMaterialPair) == 8);

// One exported variable's value, size bytes after the body. A value (is_value 1) goes into the
// constant set's variable of index slot, at most its size; a resource (is_value 0) is a
// ShadingResourceValue whose texture handle goes into the set's resource slot of that index.
struct ShadingEnvironmentConstant {
    u32 data_offset; // from the payload's start: always shading_environment_constant_offset
    u32 size;
    u32 slot;
    u8 is_value;
    u8 padding[3];
};
static_assert(sizeof(ShadingEnvironmentConstant) == 16);
constexpr u32 shading_environment_constant_offset = 24; // the head and this body
static_assert(shading_environment_constant_offset == 8 + sizeof(ShadingEnvironmentConstant));

// The whole value block, size bytes after the body.
struct ShadingEnvironmentValues {
    u32 data_offset; // from the payload's start: always shading_environment_values_offset
    u32 size;
};
static_assert(sizeof(ShadingEnvironmentValues) == 8);
constexpr u32 shading_environment_values_offset = 16; // the head and this body
static_assert(shading_environment_values_offset == 8 + sizeof(ShadingEnvironmentValues));

// A resource variable's element in a value block (type 10, 16 bytes).
struct ShadingResourceValue {
    u64 texture_name;   // IdHash64; 0: none
    u32 texture_handle; // render handle, written when the resource comes online
    u32 unused;
};
static_assert(sizeof(ShadingResourceValue) == 16);

} // namespace korvalin
