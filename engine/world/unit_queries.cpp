#include "render_objects/world_decals.h"
#include "world/unit.h"

namespace korvalin {

bool Unit::query_material(WorldDecals& decals, const Vector3& from, const Vector3& to,
                          const u32* names, u32 name_count, u32* values, Vector3& position,
                          Vector3& normal) const {
    return decals.query_material(meshes.data(), meshes.size(), from, to, names, name_count,
                                 values, position, normal);
}

bool Unit::query_vertex_color(WorldDecals& decals, const Vector3& from, const Vector3& to,
                              Vector3& position, Vector3& normal, f32 color[4]) const {
    return decals.query_vertex_color(meshes.data(), meshes.size(), from, to, position, normal,
                                     color);
}

} // namespace korvalin
