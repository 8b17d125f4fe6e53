/*
 * Shares one physics layer material between shapes that ask for the same values. The entries are a
 * sorted array, searched by binary search, and a new material is inserted at the place the search
 * found, which keeps the order. The map holds one reference to each material and releases it in
 * the destructor.
 */
#include "physics/physics_material_map.h"

#include "platform/physx/material.h"
#include "platform/physx/physics.h"

#include <algorithm>

namespace korvalin {

namespace {

// Values above the last mode become combine_max. The map's key keeps the unclamped number, so two
// such values get separate entries.
physx::CombineMode combine_mode(u32 value) {
    return physx::CombineMode(std::min(value, u32(physx::combine_max)));
}

// The map's key order.
bool material_values_less(const MaterialValues& a, const MaterialValues& b) {
    // Compared field by field, the first difference deciding. Zero and negative zero count as
    // equal and share a material.
    const f32 fa[4] = {a.dynamic_friction, a.static_friction, a.restitution, a.density};
    const f32 fb[4] = {b.dynamic_friction, b.static_friction, b.restitution, b.density};
    for (int i = 0; i < 4; ++i)
        if (fa[i] != fb[i])
            return fa[i] < fb[i];
    if (i32(a.friction_combine) != i32(b.friction_combine))
        return i32(a.friction_combine) < i32(b.friction_combine);
    return i32(a.restitution_combine) < i32(b.restitution_combine);
}

} // namespace

PhysicsMaterialMap::~PhysicsMaterialMap() {
    for (Entry& entry : entries_)
        entry.material->release();
}

const PhysicsMaterialMap::Entry* PhysicsMaterialMap::lower(const MaterialValues& values) const {
    return std::lower_bound(entries_.begin(), entries_.end(), values,
                            [](const Entry& entry, const MaterialValues& key) {
                                return material_values_less(entry.values, key);
                            });
}

physx::Material* PhysicsMaterialMap::find(const MaterialValues& values) const {
    const Entry* place = lower(values);
    // lower gives the first entry not below the values; if the values are not below it either, the
    // two are equal.
    if (place != entries_.end() && !material_values_less(values, place->values))
        return place->material;
    return nullptr;
}

physx::Material* PhysicsMaterialMap::material_for(physx::Physics& physics,
                                                  const MaterialValues& values) {
    // lower returns a const pointer; the offset turns it into one that insert can take.
    Entry* place = entries_.begin() + (lower(values) - entries_.data());
    if (place != entries_.end() && !material_values_less(values, place->values))
        return place->material;
    // The layer takes static friction first, the key has dynamic first. Density is not passed on,
    // yet it is part of the key, so values that differ only in density get their own materials.
    physx::Material* material = physics.create_material(
        values.static_friction, values.dynamic_friction, values.restitution);
    if (!material)
        return nullptr;
    material->set_friction_combine_mode(combine_mode(values.friction_combine));
    material->set_restitution_combine_mode(combine_mode(values.restitution_combine));
    Entry* entry = entries_.insert(place, Entry{values, material});
    if (!entry) {
        // Without an entry nothing would release the material later, so it is given back here.
        material->release();
        return nullptr;
    }
    return material;
}

} // namespace korvalin
