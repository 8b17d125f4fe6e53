// WorldDecals: the projected decals of one world and the surface properties they read.
//
// Owned by its World, which makes it only when the settings name surface properties; main
// thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class ResourceManager;
class Unit;
class World;

// Stands in until decals are built: no decal is ever placed, so a unit has none to lose.
class WorldDecals {
public:
    WorldDecals(World* world, u64 surface_properties, ResourceManager* resources);
    ~WorldDecals();
    WorldDecals(const WorldDecals&) = delete;
    WorldDecals& operator=(const WorldDecals&) = delete;

    void remove_unit(Unit* unit);
    // The per-frame step.
    void update(f32 dt);
};

} // namespace korvalin
