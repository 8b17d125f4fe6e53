// UnitReference: a unit's 32-bit script identity, generation << 16 | slot index into the one
// global table of 65535 unit slots. In Lua a unit is a light userdata whose value is
// (reference << 1) | 1. A destroyed unit's reference stops resolving because its slot's
// generation moves on when the slot is claimed again; generations run from 0 to 0x7FFF and wrap,
// so the Lua value fits in 32 bits.
//
// Units are the world library's, above this one: a slot keeps the unit as an address this
// library never reads through, and beside it the IdHash64 of the unit resource it was made from,
// so that a unit's text form needs no question back up. The world library turns the address back
// into its unit.
//
// The table is process-wide and main thread only. create ends the program when all 65535 slots
// hold live units; release and the readers ignore references that do not resolve.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class UnitReference {
public:
    static constexpr u32 slot_count = 65535;

    static constexpr u32 invalid() { return 0xFFFF; }
    // resource_name is 0 for a unit made without a unit resource.
    static u32 create(void* unit, u64 resource_name);
    static void release(u32 reference);
    // The address of the live unit of a reference, or null.
    static void* unit(u32 reference);
    // Whether the reference resolves to a live unit.
    static bool live(u32 reference) { return unit(reference) != nullptr; }
    static u32 live_count();
    // The IdHash64 of the live unit's resource; 0 for a unit made without one, or for a reference
    // that does not resolve.
    static u64 resource_name(u32 reference);
};

} // namespace korvalin
