// For targets that load unit geometry: the render and physics steps around the reader, left out.
// They only ever run on what the reader accepted, so the targets need not link those libraries.
// Included by one source of a target.
#pragma once

#include "world/unit_resource.h"

namespace korvalin {

void create_mesh_render_resources(MeshData&, RenderResourceContext*) {}
void release_mesh_render_resources(MeshData&, RenderResourceContext*) {}
void create_physics_meshes(PhysicsSdk&, UnitActorTemplate&) {}
void release_physics_meshes(PhysicsSdk&, UnitActorTemplate&) {}

} // namespace korvalin
