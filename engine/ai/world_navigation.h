// How a World merges navigation meshes (World::create_merged_navigation_mesh) and frees what it
// merged: the block from navigation_merge.h and a NavigationMesh over it at the identity pose,
// both from the world's allocator; freeing gives the block back before the mesh.
//
// Installed once at start-up on the main thread, before any script merges.
#pragma once

namespace korvalin {

void install_world_navigation();

} // namespace korvalin
