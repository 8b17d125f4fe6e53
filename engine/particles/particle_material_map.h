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
struct ParticleMaterialBinding;

struct ParticleMaterialMap {
    explicit ParticleMaterialMap(Allocator& allocator) : materials(allocator) {}

    // Null when the effect has no material of that name.
    RenderMaterial* find(u32 name) const;
    // Replaces the entries by those of the n bindings whose handle names a material.
    void assign(RenderWorld& world, const ParticleMaterialBinding* bindings, u32 n);

    SortMap<RenderMaterial*> materials;
};

} // namespace korvalin
