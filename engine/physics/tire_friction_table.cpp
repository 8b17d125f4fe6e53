/*
 * Keeps one friction table for the process, along with the list of drivable materials it is made
 * from. Materials are first learned into the list and the table is then built afresh from it, so a
 * change to the list replaces the table object. A pointer from tire_friction_table therefore holds
 * only until the next call that rebuilds or releases the table. The list may exist without a
 * table, but add_tire_friction_materials takes new materials only while there is one.
 */
#include "physics/tire_friction_table.h"

#include "foundation/memory/memory_globals.h"
#include "physics/physics_properties.h"
#include "platform/physx/vehicle_data.h"

namespace korvalin {

namespace {

struct SurfaceMaterial {
    const physx::Material* material;
    u32 type;
};

physx::VehicleDrivableSurfaceToTireFrictionPairs* table = nullptr;
// The drivable materials the table knows, of every world that gave them: each world makes its own
// materials, so a table of one world's alone would leave the surfaces of the others unknown (and
// their tires at the default friction).
PodArray<SurfaceMaterial>* known = nullptr;

bool is_known(const physx::Material* material) {
    for (u32 i = 0; known && i < known->size(); ++i) {
        // Compared by address, so materials of two worlds with equal values count as two entries.
        if ((*known)[i].material == material)
            return true;
    }
    return false;
}

// Appends the drivable materials of materials that the table does not know yet.
void learn(const PhysicsMaterialMap& materials, const PhysicsProperties& properties) {
    if (!known)
        known = make_object<PodArray<SurfaceMaterial>>(default_allocator(), default_allocator());
    if (!known)
        return;
    for (u32 i = 0; i < properties.drivable_surfaces.size(); ++i) {
        MaterialValues values;
        properties.material(properties.drivable_surfaces[i], values);
        // When two surfaces lead to the same material, the first one's position stays its type,
        // because the pointer is already known by the second.
        const physx::Material* material = materials.find(values);
        if (material && !is_known(material))
            known->push_back({material, i});
    }
}

// The table again, over every known material, with the frictions of the properties.
void build(const PhysicsProperties& properties) {
    // The old table goes first, so any early return below leaves no table instead of one that
    // disagrees with the list.
    if (table)
        table->release();
    table = nullptr;
    u32 tire_types = properties.tire_types.size();
    if (!known || tire_types == 0)
        return;
    u32 surfaces = known->size();
    PodArray<const physx::Material*> materials(default_allocator());
    PodArray<u32> types(default_allocator());
    for (u32 s = 0; s < surfaces; ++s) {
        materials.push_back((*known)[s].material);
        types.push_back((*known)[s].type);
    }
    // A push_back that could not grow leaves an array short, while setup is told that both hold
    // one entry per surface.
    if (materials.size() != surfaces || types.size() != surfaces)
        return;
    table = physx::VehicleDrivableSurfaceToTireFrictionPairs::allocate(tire_types, surfaces);
    if (!table)
        return;
    table->setup(tire_types, surfaces, materials.data(), types.data());
    for (u32 s = 0; s < surfaces; ++s) {
        for (u32 t = 0; t < tire_types; ++t) {
            // A material of type 2 takes value 2 of each tire type's list; a list of only two
            // values has none, and the pair stays as setup left it.
            const PodArray<f32>* values = properties.tire_friction(properties.tire_types[t]);
            if (values && types[s] < values->size())
                table->set_type_pair_friction(types[s], t, (*values)[types[s]]);
        }
    }
}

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
    delete_object(default_allocator(), known);
    known = nullptr;
}

void rebuild_tire_friction_table(const PhysicsMaterialMap& materials) {
    const PhysicsProperties* properties = global_physics_properties();
    // Checked before the release, so a call that cannot rebuild keeps the table there is.
    if (materials.size() == 0 || !properties)
        return;
    release_tire_friction_table();
    learn(materials, *properties);
    build(*properties);
}

void add_tire_friction_materials(const PhysicsMaterialMap& materials) {
    const PhysicsProperties* properties = global_physics_properties();
    if (!table || !properties)
        return;
    u32 before = known ? known->size() : 0;
    learn(materials, *properties);
    // Without a new material the table is left alone, and pointers to it stay good.
    if ((known ? known->size() : 0) != before)
        build(*properties);
}

void forget_tire_friction_materials(const PhysicsMaterialMap& materials) {
    if (!known)
        return;
    // Compacts the list in place and in order; kept never passes i, so no unread entry is
    // overwritten. Dropping entry 1 of three moves entry 2 into slot 1.
    u32 kept = 0;
    for (u32 i = 0; i < known->size(); ++i) {
        bool gone = false;
        for (u32 m = 0; m < materials.size() && !gone; ++m)
            gone = materials[m].material == (*known)[i].material;
        if (!gone)
            (*known)[kept++] = (*known)[i];
    }
    if (kept == known->size())
        return;
    // Shrunk before the build, so the new table does not name the departing materials.
    known->resize(kept);
    if (const PhysicsProperties* properties = global_physics_properties(); properties && table)
        build(*properties);
}

} // namespace korvalin
