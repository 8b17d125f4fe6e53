// TerrainData: one terrain record of a unit resource: bounds, the patch quadtree and up to 16
// layers of textures, sub-layer materials, decoration slots and surface properties. Made empty
// by its constructor and filled by the unit resource reader; spawned units build their terrains
// from it.
//
// Owned by the unit resource; its arrays use the allocator given at construction. Read-only once
// loaded. Nothing here fails.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "renderer/twins/terrain_settings.h"

namespace korvalin {

struct TerrainDecorationSlot {
    u64 unit_resource; // IdHash64; 0 an empty slot
    u32 mesh;          // IdHash32 of the mesh inside that unit
    f32 density;
};

struct TerrainSubLayerData {
    u32 word;
    TerrainDecorationSlot slots[4];
};

// A property id, then one value per sub-layer.
struct TerrainMaterialProperty {
    u32 id;
    u32 values[4];
};

struct TerrainLayerData {
    static constexpr u32 max_properties = 8;

    u64 texture; // IdHash64 of a texture resource
    u32 word;
    u32 kind; // 0 height layer, 1 material layer
    u32 sub_layer_materials[4];
    TerrainSubLayerData sub_layers[4];
    u32 property_count;
    TerrainMaterialProperty properties[max_properties];
};
static_assert(sizeof(TerrainLayerData) == 488);

// The height map's samples, when a terrain record carries them in its extra data (the data
// writer puts them there from the map it builds the patch tree from), little-endian: the tag,
// columns (along x), rows (along y), then rows x columns heights of 16 bits, row by row from the
// bounds' lower corner, each from 0 to terrain_height_sample_max for the terrain's height
// (max z - min z) above its node. Columns and rows are 2 or more.
inline constexpr u32 terrain_heights_tag = 0x5448464Bu;
inline constexpr u32 terrain_heights_header_bytes = 12;
inline constexpr i32 terrain_height_sample_max = 32767;

struct TerrainData {
    static constexpr u32 max_layers = 16;

    explicit TerrainData(Allocator& allocator) : patch_nodes(allocator), extra(allocator) {}

    u32 word_a = 0;
    Vector3 bounds_min = {};
    Vector3 bounds_max = {};
    u32 word_b = 0;
    u32 flags = 0; // bit 0 drawn in views, bit 1 casts shadows
    u32 word_c = 0;
    u32 base_material = 0; // IdHash32
    PodArray<TerrainPatchNode> patch_nodes;
    TerrainLayerData layers[max_layers] = {};
    u32 layer_count = 0;
    PodArray<u8> extra;
};

} // namespace korvalin
