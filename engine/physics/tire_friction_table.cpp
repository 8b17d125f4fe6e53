#include "physics/tire_friction_table.h"

#include "foundation/memory/memory_globals.h"
#include "physics/physics_properties.h"
#include "platform/physx/vehicle_data.h"

namespace korvalin {

namespace {

physx::VehicleDrivableSurfaceToTireFrictionPairs* table = nullptr;

} // namespace

bool tire_friction_table_exists() {
    return table != nullptr;
}

const physx::VehicleDrivableSurfaceToTireFrictionPairs* tire_friction_table() {
    return table;
}

void release_tire_friction_table() {
    if (table)
        table->release();
    table = nullptr;
}

void rebuild_tire_friction_table(const PhysicsMaterialMap& materials) {
    const PhysicsProperties* properties = global_physics_properties();
    if (materials.size() == 0 || !properties)
        return;
    u32 surfaces = properties->drivable_surfaces.size();
    PodArray<const physx::Material*> kept(default_allocator());
    PodArray<u32> types(default_allocator());
    for (u32 i = 0; i < surfaces; ++i) {
        MaterialValues values;
        properties->material(properties->drivable_surfaces[i], values);
        if (const physx::Material* material = materials.find(values)) {
            kept.push_back(material);
            types.push_back(i);
        }
    }
    release_tire_friction_table();
    u32 tire_types = properties->tire_types.size();
    if (kept.size() != types.size() || tire_types == 0)
        return;
    table = physx::VehicleDrivableSurfaceToTireFrictionPairs::allocate(tire_types, kept.size());
    if (!table)
        return;
    table->setup(tire_types, kept.size(), kept.data(), types.data());
    for (u32 s = 0; s < kept.size(); ++s) {
        for (u32 t = 0; t < tire_types; ++t) {
            const PodArray<f32>* values = properties->tire_friction(properties->tire_types[t]);
            if (values && types[s] < values->size())
                table->set_type_pair_friction(types[s], t, (*values)[types[s]]);
        }
    }
}

} // namespace korvalin
