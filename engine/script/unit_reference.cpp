/*
 * Keeps the table that turns 32-bit references into unit addresses. Creating claims a free slot
 * and advances its generation; every lookup goes through one check that the slot is occupied and
 * the generation matches.
 */
#include "script/unit_reference.h"

#include "foundation/fatal_error.h"

namespace korvalin {

namespace {

struct UnitSlot {
    u32 generation;
    void* unit;
    u64 resource_name;
};

// A null unit marks a slot as free, so create needs a non-null address.
struct UnitTable {
    UnitSlot slots[UnitReference::slot_count];
    u32 cursor;
    u32 live;
};

UnitTable unit_table;

const UnitSlot* live_slot(u32 reference) {
    u32 index = reference & 0xFFFF;
    if (reference == UnitReference::invalid() || index >= UnitReference::slot_count)
        return nullptr;
    const UnitSlot& slot = unit_table.slots[index];
    return slot.unit && slot.generation == reference >> 16 ? &slot : nullptr;
}

} // namespace

u32 UnitReference::create(void* unit, u64 resource_name) {
    if (unit_table.live == slot_count)
        show_fatal_error("Too many units: all %u unit references are in use.", slot_count);
    ++unit_table.live;
    // The search starts after the last claimed slot and wraps; the check above leaves at least one
    // free slot to end it.
    u32 index = unit_table.cursor;
    while (unit_table.slots[index].unit)
        index = (index + 1) % slot_count;
    UnitSlot& slot = unit_table.slots[index];
    // Slot 5 moving to generation 3 yields 0x30005, and an older 0x20005 stops matching.
    slot.generation = (slot.generation + 1) & 0x7FFF;
    slot.unit = unit;
    slot.resource_name = resource_name;
    unit_table.cursor = (index + 1) % slot_count;
    return slot.generation << 16 | index;
}

void UnitReference::release(u32 reference) {
    if (!live_slot(reference))
        return;
    unit_table.slots[reference & 0xFFFF].unit = nullptr;
    --unit_table.live;
}

void* UnitReference::unit(u32 reference) {
    const UnitSlot* slot = live_slot(reference);
    return slot ? slot->unit : nullptr;
}

u32 UnitReference::live_count() {
    return unit_table.live;
}

u64 UnitReference::resource_name(u32 reference) {
    const UnitSlot* slot = live_slot(reference);
    return slot ? slot->resource_name : 0;
}

} // namespace korvalin
