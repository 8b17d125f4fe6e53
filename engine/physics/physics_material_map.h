// PhysicsMaterialMap: a world's materials of the physics layer, one for each set of
// MaterialValues its shapes asked for, ordered by the values (dynamic friction, static friction,
// restitution, density as numbers, then the two combines as signed numbers). A material lives
// until the map goes.
//
// Owned by its world; main thread. Failure: material_for returns null when the layer refuses the
// values (reported through its error callback) or there is no memory.
#pragma once

#include "foundation/containers/array.h"
#include "physics/physics_properties.h"

namespace korvalin {

namespace physx {
class Material;
class Physics;
} // namespace physx

class PhysicsMaterialMap {
public:
    struct Entry {
        MaterialValues values;
        physx::Material* material;
    };

    explicit PhysicsMaterialMap(Allocator& allocator) : entries_(allocator) {}
    ~PhysicsMaterialMap();
    PhysicsMaterialMap(const PhysicsMaterialMap&) = delete;
    PhysicsMaterialMap& operator=(const PhysicsMaterialMap&) = delete;

    // The material of values, made by physics on first use.
    physx::Material* material_for(physx::Physics& physics, const MaterialValues& values);
    // The material made for values; null when none was.
    physx::Material* find(const MaterialValues& values) const;

    u32 size() const { return entries_.size(); }
    const Entry& operator[](u32 i) const { return entries_[i]; }

private:
    // The first entry not below values, in the map's order.
    const Entry* lower(const MaterialValues& values) const;

    Array<Entry> entries_;
};

} // namespace korvalin
