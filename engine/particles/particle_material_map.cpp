/*
 * Rebuilds and searches an effect's table from material name to render material, resolving handles
 * once when bindings are assigned.
 */
#include "particles/particle_material_map.h"

#include "particles/particle_messages.h"
#include "renderer/shading/render_material.h"
#include "renderer/world/render_world.h"

namespace korvalin {

RenderMaterial* ParticleMaterialMap::find(u32 name) const {
    RenderMaterial* const* found = materials.find(name);
    return found ? *found : nullptr;
}

void ParticleMaterialMap::assign(RenderWorld& world, const ParticleMaterialBinding* bindings,
                                 u32 n) {
    auto& entries = materials.entries();
    entries.clear();
    for (u32 i = 0; i < n; ++i) {
        RenderObject* object = world.object_for_handle(bindings[i].handle);
        // The static_cast below checks nothing itself, so the type must be tested first.
        if (!object || object->type_id != render_object_type_ids[render_type_material])
            continue;
        entries.push_back({bindings[i].name, static_cast<RenderMaterial*>(object)});
    }
    // Entries were pushed straight in, in binding order, so they are sorted before find searches
    // them.
    materials.sort();
}

} // namespace korvalin
