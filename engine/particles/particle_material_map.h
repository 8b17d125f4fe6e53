// ParticleMaterialMap: the materials one particle effect draws with, by material name: the
// render-side twins of the clones the game side made for the effect.
//
// Owned by the render-side particle world, one per effect id, from its allocator; the materials
// belong to the render world, which keeps them until the game side releases the clones after
// the effect is reported ended. Render thread only. Failure: a handle that names no material
// leaves that name out of the map; an entry that cannot get memory is left out too.
#pragma once

#include "foundation/containers/sort_map.h"

namespace korvalin {

class RenderMaterial;
class RenderWorld;

struct ParticleMaterialMap {
    explicit ParticleMaterialMap(Allocator& allocator) : materials(allocator) {}

    // Null when the effect has no material of that name.
    RenderMaterial* find(u32 name) const;
    // Replaces the entries by n packed {u32 material name, u32 render handle} pairs.
    void assign(RenderWorld& world, const u8* pairs, u32 n);

    SortMap<RenderMaterial*> materials;
};

} // namespace korvalin
