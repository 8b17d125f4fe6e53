#include "render_objects/world_decals.h"

#include "foundation/seam_trace.h"

namespace korvalin {

WorldDecals::WorldDecals(u64, ResourceManager*) {
    seam_trace("WorldDecals::WorldDecals");
}

WorldDecals::~WorldDecals() {
    seam_trace("WorldDecals::~WorldDecals");
}

void WorldDecals::remove_unit(u64) {
    seam_trace("WorldDecals::remove_unit");
}

void WorldDecals::set_mesh_visibility(u64, u32, bool) {
    seam_trace("WorldDecals::set_mesh_visibility");
}

i32 WorldDecals::project_decal(u64, const Matrix4x4&, const Vector3&, u32, const u32 (*)[2],
                               u32) {
    seam_trace("WorldDecals::project_decal");
    return -1;
}

void WorldDecals::set_custom_params(i32, const f32*, u32) {
    seam_trace("WorldDecals::set_custom_params");
}

void WorldDecals::remove_decal(i32) {
    seam_trace("WorldDecals::remove_decal");
}

void WorldDecals::update(f32) {
    seam_trace("WorldDecals::update");
}

} // namespace korvalin
