// UnitReference: a unit's 32-bit script identity, generation << 16 | slot index into the one
// global table of 65535 unit slots. In Lua a unit is a light userdata whose value is
// (reference << 1) | 1. A destroyed unit's reference stops resolving because its slot's
// generation moves on when the slot is claimed again; generations run from 0 to 0x7FFF and wrap,
// so the Lua value fits in 32 bits.
//
// The table is process-wide and main thread only. create ends the program when all 65535 slots
// hold live units; release and unit ignore references that do not resolve.
//
// Units are the world library's, above this one, so a unit's own reference is read through a
// reader that the world's owner installs before any script runs (set_reader); of gives invalid()
// while none is installed.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Unit;

class UnitReference {
public:
    static constexpr u32 slot_count = 65535;

    static constexpr u32 invalid() { return 0xFFFF; }
    static u32 create(Unit* unit);
    static void release(u32 reference);
    // The live unit of a reference, or null.
    static Unit* unit(u32 reference);
    // Whether the reference resolves to a live unit.
    static bool live(u32 reference) { return unit(reference) != nullptr; }
    static u32 live_count();

    using Reader = u32 (*)(const Unit& unit);
    static void set_reader(Reader reader);
    // The reference the unit holds.
    static u32 of(const Unit& unit);

    // The IdHash64 of the unit resource a unit was made from, for its text form; false for a unit
    // made without one, and while no reader is installed (the world's owner installs it with the
    // reference reader).
    using ResourceNameReader = bool (*)(const Unit& unit, u64& name_id);
    static void set_resource_name_reader(ResourceNameReader reader);
    static bool resource_name(const Unit& unit, u64& name_id);
};

} // namespace korvalin
