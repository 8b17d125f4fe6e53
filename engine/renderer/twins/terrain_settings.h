// The parts of a terrain that both of its halves read: the patch quadtree node of the unit
// resource, and the settings block that the game-side terrain fills and copies whole into its
// render-side twin (base material, layers with their textures and decoration sub-layers).
//
// Plain data. The patch nodes belong to the unit resource; the texture pointers to the resource
// manager, which keeps them while the unit resource that names them is loaded. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct TextureResource;

struct TerrainPatchNode {
    f32 z_min;
    f32 z_max;
    // Quadrants (-x, -y), (+x, -y), (+x, +y), (-x, +y); a first child of 0xFFFFFFFF is a leaf.
    u32 children[4];
};

constexpr u32 terrain_leaf = 0xFFFFFFFFu;
// The deepest a patch can lie below the root (the unit reader refuses deeper trees).
constexpr u32 terrain_max_patch_depth = 32;

// The decoration of one sub-layer: per slot the share of samples that get its mesh and the
// mesh's index in the terrain's mesh database (-1 for an empty slot).
struct TerrainSubLayer {
    f32 densities[4];
    i32 mesh_indices[4];
};

enum TerrainLayerKind : u32 {
    terrain_layer_height = 0,   // its texture is the height map
    terrain_layer_material = 1, // its texture's four channels weight the four sub-layers
};

struct TerrainLayer {
    TextureResource* texture; // null: none
    u32 kind;
    u32 sub_layer_materials[4]; // IdHash32; 0 unset
    // Filled for material layers only.
    TerrainSubLayer sub_layers[4];
};

struct TerrainSettings {
    static constexpr u32 max_layers = 16;

    u32 base_material; // IdHash32
    TerrainLayer layers[max_layers];
    u32 layer_count;
};

// Messages of a terrain's twin, by kind: one body each after the ReflectionMessageHead
// (state_reflection_stream.h).
enum TerrainMessage : u32 {
    terrain_set_settings = 0,   // TerrainSettings, whole
    terrain_set_visibility = 2, // TerrainSetVisibility (create buffer): applied by the render world
    terrain_set_pass_flags = 3, // TerrainSetPassFlags (update 0)
};

// The culling sets the flags name are switched on (visible not 0) or off.
struct TerrainSetVisibility {
    u32 culling_flags;
    u32 visible;
};
static_assert(sizeof(TerrainSetVisibility) == 8);

struct TerrainSetPassFlags {
    u64 shader_pass_flags;
};
static_assert(sizeof(TerrainSetPassFlags) == 8);

} // namespace korvalin
