// Unit: a World's game object with its scene graph and components.
//
// Owned by its World; main thread only.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/types.h"
#include "world/scene_graph.h"

namespace korvalin {

class Actor;
class MeshObject;

// Stands in until the Unit is built: only the script identity (a UnitReference) that callbacks
// hand to Lua, the scene graph with its place in the World's linked-units list, and the
// component lists that the plug-in API reads.
class Unit {
public:
    u32 reference = 0xFFFF;
    SceneGraph scene_graph;
    i32 linked_index = -1;
    // In setup order.
    Array<MeshObject*> meshes{default_allocator()};
    Array<Actor*> actors{default_allocator()};
};

// The reader the script library's unit references are given (UnitReference::set_reader).
inline u32 unit_script_reference(const Unit& unit) {
    return unit.reference;
}

} // namespace korvalin
