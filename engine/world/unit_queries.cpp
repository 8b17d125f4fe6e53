#include "render_objects/world_decals.h"
#include "world/unit.h"

namespace korvalin {

// Stands in until decals keep mesh surface data: no segment hits a mesh.
bool Unit::query_material(WorldDecals&, const Vector3&, const Vector3&, const u32*, u32, u32*,
                          Vector3&, Vector3&) const {
    return false;
}

// Stands in until decals keep mesh surface data: no segment hits a mesh.
bool Unit::query_vertex_color(WorldDecals&, const Vector3&, const Vector3&, Vector3&, Vector3&,
                              f32[4]) const {
    return false;
}

} // namespace korvalin
