// FlockingWorld: keeps a set of units in a broadphase and computes for each, once per update, a
// separation push away from its near neighbours whose strength grows with the local crowd, for
// the script to add to the unit's steering. The world reads each unit's root node position and
// never moves units.
//
// Units are kept by UnitReference: a unit destroyed while listed loses its record and its
// broadphase entry at the next update, before any push is computed. Pushes from units that
// coincide take two draws of the engine-wide random generator.
//
// Ownership: the map and the broadphase live in the allocator given; the query lists of an update
// live in the calling thread's temporary memory. Threads: main thread only. Failure: an add that
// finds no memory adds nothing (false); a unit without a record has no influence.
#pragma once

#include "ai/broadphase.h"
#include "foundation/containers/hash_map.h"

namespace korvalin {

struct FlockingUnit {
    u32 id; // broadphase entry
    f32 neighbour_radius;
    f32 strength; // of the next update's pushes
    Vector3 influence;
};

class FlockingWorld {
public:
    explicit FlockingWorld(Allocator& allocator);

    // The unit must be live. A unit added again loses its first entry and record.
    bool add_unit(u32 unit);
    void remove_unit(u32 unit);
    // dt is not used: the pushes are per update.
    void update(f32 dt);
    Vector3 flocking_influence(u32 unit) const;

    HashMap<u32, FlockingUnit> units; // by UnitReference
    Broadphase broadphase;
};

} // namespace korvalin
