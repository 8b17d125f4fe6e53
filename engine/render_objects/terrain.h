// Terrain: a unit's height-field terrain, made from a terrain template of its unit resource and
// placed by the node the template names (the unit's root).
//
// Owned by its unit, which registers it with its world's terrain decoration; main thread only.
// Nothing here fails.
#pragma once

#include "foundation/math/matrix.h"
#include "render_objects/terrain_data.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

// Stands in until terrains are built: the template, placement, bounds and visibility; no patch is
// drawn.
class Terrain {
public:
    // Bits of the template's flags that give the terrain a render-side twin.
    static constexpr u32 render_flags = 3;

    Terrain(Allocator& allocator, const TerrainData& terrain_template, void* material_resource);
    ~Terrain();
    Terrain(const Terrain&) = delete;
    Terrain& operator=(const Terrain&) = delete;

    // world_poses is the scene graph's array of node world matrices; it outlives the terrain.
    void link_to(const Matrix4x4* world_poses) { world_poses_ = world_poses; }
    const Matrix4x4& world_pose() const { return world_poses_[node]; }
    void set_visibility(bool on) { visible = on; }
    // The material channel's value (an IdHash32) at a world position; 0 when the terrain has
    // none there. Stands in until terrain materials are read: always 0.
    u32 query_material(const Vector3&, u32) const { return 0; }
    // The height samples its actors' height fields take; stands in until terrains keep heights:
    // null.
    const void* height_samples() const { return nullptr; }
    // The first word the template is read with is its name (IdHash32).
    u32 name() const { return terrain_template->word_c; }

    const TerrainData* terrain_template;
    bool visible = true;
    ReflectionLink link;
    u32 node = 0;
    u32 flags;

private:
    const Matrix4x4* world_poses_ = nullptr;
};

} // namespace korvalin
