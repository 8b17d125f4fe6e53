// Mesh export: the geometry of units written as a Wavefront OBJ text file (positions and
// triangles only), for tools that want to look at what a level is made of.
//
// Exports go only to the export folder under the user's data folder: a script, a mod's among
// them, names a file inside it and cannot write anywhere else, neither by its path nor through
// symbolic links placed in the folder beforehand (a link anywhere below the data folder refuses
// the export). Main thread only (units belong to it). Failure: a refused path or a missing data
// folder writes nothing; a file that cannot be written reports false and leaves nothing behind
// (the file it would have replaced stays as it was, and no folder made for it remains).
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

class Unit;

// Whether path may name a file inside the export folder: not empty, not absolute (a leading '/'
// or '\'), and without a ".." component.
bool mesh_export_path_allowed(const char* path);

// The export folder below the user's data folder.
constexpr const char* mesh_export_subfolder = "korvalin/export";

// Appends one "v x y z" line per vertex (the mesh's positions through its node's world pose) and
// one "f a b c" line per triangle, numbering vertices from 1 across all meshes in order. A mesh
// without a position channel adds nothing.
void append_obj_text(const Unit* const* units, u32 count, StringBuilder& vertices,
                     StringBuilder& faces);

// Writes the vertex lines, then the face lines, to path inside the export folder below
// data_folder, making the folders on the way. False when the file could not be written whole or
// a link stands on the way.
bool export_mesh_geometry(const char* data_folder, const char* path, const Unit* const* units,
                          u32 count);

} // namespace korvalin
