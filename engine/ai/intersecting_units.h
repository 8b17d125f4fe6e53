// Pairs of units that stand close together, for scripts that keep crowds apart or detect
// contacts (AI.find_intersecting_units): a one-shot sweep and prune over positions, along the
// longer horizontal extent, pairing two positions that differ by less than twice the radius
// along every axis (a cube test, not a sphere test).
//
// No state survives a call; scratch memory is the thread's scoped temporary memory. Any thread
// for find_intersecting_pairs; the script function on the main thread. Failure: none; a pair
// that does not fit in out (no memory) is dropped.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"

namespace korvalin {

class LuaEnvironment;

struct IntersectingPair {
    i32 first; // the one that sorts first along the sweep axis
    i32 second;
};

// Appends every close pair of the count positions, by their indices (indices[i] stands for
// positions[i]), sweeping along axis 0 (x) or 1 (y).
void find_intersecting_pairs(const Vector3* positions, const i32* indices, u32 count, f32 radius,
                             u32 axis, PodArray<IntersectingPair>& out);

// The AI table's find_intersecting_units(units, radius): a new table of the pairs flattened,
// entries 2k - 1 and 2k the 0-based list positions of the k-th pair. Units that no longer live
// are left out; the others keep their list positions. A list entry that is no unit, or a radius
// that is no number, raises a Lua error naming the function.
void register_intersecting_units_script_api(LuaEnvironment& environment);

} // namespace korvalin
