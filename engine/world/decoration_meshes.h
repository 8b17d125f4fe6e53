// The world's DecorationMeshSource: how a terrain's mesh database finds a decoration mesh in a
// unit resource (the first mesh template of that name), its node's world matrix in the
// resource's own scene graph (evaluated with the identity as root when the resource loaded) and
// the unit's default "material" resource.
//
// Stateless; one for the process. Main thread only, like the resource manager it reads.
// Failure: a unit resource that is not loaded is the type's default (the manager logs it); with
// no unit resource at all, or no mesh of that name, nothing is found.
#pragma once

#include "render_objects/mesh_database.h"

namespace korvalin {

DecorationMeshSource& unit_decoration_meshes();

} // namespace korvalin
