#include "particles/particle_material_map.h"

#include "renderer/render_material.h"
#include "renderer/render_world.h"

#include <cstring>

namespace korvalin {

RenderMaterial* ParticleMaterialMap::find(u32 name) const {
    RenderMaterial* const* found = materials.find(name);
    return found ? *found : nullptr;
}

void ParticleMaterialMap::assign(RenderWorld& world, const u8* pairs, u32 n) {
    auto& entries = materials.entries();
    entries.clear();
    for (u32 i = 0; i < n; ++i) {
        u32 pair[2];
        std::memcpy(pair, pairs + 8 * u64(i), sizeof pair);
        RenderObject* object = world.object_for_handle(pair[1]);
        if (!object || object->type_id != render_object_type_ids[render_type_material])
            continue;
        entries.push_back({pair[0], static_cast<RenderMaterial*>(object)});
    }
    materials.sort();
}

} // namespace korvalin
