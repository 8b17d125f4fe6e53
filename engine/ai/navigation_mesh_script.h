// The NavigationMesh script table: point queries, obstruction, corridor searches and funnels on
// navigation meshes, and merging meshes into a new one a world owns (NavigationMesh.merge and
// NavigationMesh.destroy). Plain functions: scripts get meshes from Level.navigation_mesh,
// LevelResource.create_navigation_mesh and merge, as handles (script_handle.h).
//
// Registered by register_ai_script_api on the main thread; the functions run on the main thread
// inside Lua calls. Arguments are checked before anything is read through them: a mesh must be a
// live mesh's handle, a world a live world, a polygon or vertex index one of the mesh's, a
// position a Vector3 temporary or box, a corridor a table of the mesh's polygon indices;
// anything else raises a Lua error naming the function. A search that finds nothing gives an
// empty table, funnel of an empty corridor two empty tables, and a refused merge nil (logged).
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_navigation_mesh_script_api(LuaEnvironment& environment);

} // namespace korvalin
