// SimpleMoverWorld: keeps a set of units, each a disc of one common radius, in a broadphase, and
// turns a unit's wanted translation into one that does not push it into another disc: the unit
// slides along the first disc it would touch, and the slide stops short of the next one.
//
// Units are kept by UnitReference and resolved at every use: a unit destroyed while listed is
// skipped, and its entry goes the next time a translation meets it. The world never moves units;
// their positions in it change only through set_position (add_unit takes the root node's local
// position).
//
// Ownership: the map and the broadphase live in the allocator given; the candidate lists of a
// call live in the calling thread's temporary memory. Threads: main thread only. Failure: an
// add that finds no memory adds nothing (false); removing or placing a unit that was never added
// does nothing.
#pragma once

#include "ai/broadphase.h"
#include "foundation/containers/hash_map.h"

namespace korvalin {

class Unit;

struct MoverContact {
    u32 unit; // UnitReference of the contacted entry
    f32 distance;
    Vector3 slide;
};

class SimpleMoverWorld {
public:
    SimpleMoverWorld(Allocator& allocator, f32 radius);

    // The unit must be live. A unit added again loses its first entry.
    bool add_unit(u32 unit);
    void remove_unit(u32 unit);
    void set_position(u32 unit, const Vector3& position);
    // The unit must be live.
    Vector3 constrain_translation(u32 unit, const Vector3& translation);

    // The contact test along move m from p against the candidates, in the xy plane: false when
    // the move reaches no disc; else the nearest contact (and the move without its part toward
    // that disc when a slide is wanted).
    bool first_contact(const PodArray<const BroadphaseEntry*>& candidates, const Vector3& p,
                       const Vector3& m, MoverContact& result, bool want_slide) const;

    bool contains(u32 unit) const { return ids.get(unit) != nullptr; }

    f32 radius;
    f32 contact_distance_squared;
    HashMap<u32, u32> ids; // UnitReference to broadphase id
    Broadphase broadphase;
};

// The position of the unit's root node in its local transform.
Vector3 unit_root_position(const Unit& unit);

} // namespace korvalin
