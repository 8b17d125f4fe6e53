// WorldDecals: the projected decals of one world and the surface properties they read.
//
// Owned by its World, which makes it only when the settings name surface properties; main
// thread only.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class ResourceManager;

// Stands in until decals are built: no decal is ever placed, so a unit has none to lose. Units are
// named by the owner word their World gives them.
class WorldDecals {
public:
    WorldDecals(u64 surface_properties, ResourceManager* resources);
    ~WorldDecals();
    WorldDecals(const WorldDecals&) = delete;
    WorldDecals& operator=(const WorldDecals&) = delete;

    void remove_unit(u64 owner);
    // The per-frame step.
    void update(f32 dt);
    // Decals on a unit's mesh follow its visibility.
    void set_mesh_visibility(u64 owner, u32 mesh, bool visible);
    // Projects a decal of the material (IdHash32) onto the unit's meshes inside the box at pose
    // with those half extents; pairs are {IdHash32 key, IdHash32 value} material options. The
    // decal's row id, -1 when none was placed.
    i32 project_decal(u64 owner, const Matrix4x4& pose, const Vector3& extents, u32 material,
                      const u32 (*pairs)[2], u32 pair_count);
    void set_custom_params(i32 row, const f32* values, u32 count);
    void remove_decal(i32 row);
};

} // namespace korvalin
