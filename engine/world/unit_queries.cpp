/*
 * Answers ray-like queries against a unit's meshes by listing them in temporary memory and passing
 * the list to WorldDecals. When the list cannot be held, the answer is false and the decals are
 * not asked.
 */
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "render_objects/world_decals.h"
#include "renderer/twins/mesh_object.h"
#include "world/unit.h"

namespace korvalin {

// Sized in one step before filling, so a failed resize leaves nothing half listed.
bool gather_meshes(const Unit& unit, PodArray<const MeshObject*>& out) {
    ComponentRun<MeshObject> meshes = unit.mesh_list();
    if (!out.resize(meshes.size()))
        return false;
    for (u32 i = 0; i < meshes.size(); ++i)
        out[i] = meshes[i];
    return true;
}

bool Unit::query_material(WorldDecals& decals, const Vector3& from, const Vector3& to,
                          const u32* names, u32 name_count, u32* values, Vector3& position,
                          Vector3& normal) const {
    // Declared before the list, so that the list is destroyed first, while its allocator still
    // exists.
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<const MeshObject*> list(temp);
    return gather_meshes(*this, list) &&
           decals.query_material(list.data(), list.size(), from, to, names, name_count, values,
                                 position, normal);
}

bool Unit::query_vertex_color(WorldDecals& decals, const Vector3& from, const Vector3& to,
                              Vector3& position, Vector3& normal, f32 color[4]) const {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<const MeshObject*> list(temp);
    return gather_meshes(*this, list) &&
           decals.query_vertex_color(list.data(), list.size(), from, to, position, normal, color);
}

} // namespace korvalin
