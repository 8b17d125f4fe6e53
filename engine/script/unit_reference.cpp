#include "script/unit_reference.h"

#include "foundation/fatal_error.h"

namespace korvalin {

namespace {

struct UnitSlot {
    u32 generation;
    Unit* unit;
};

struct UnitTable {
    UnitSlot slots[UnitReference::slot_count];
    u32 cursor;
    u32 live;
};

UnitTable unit_table;
UnitReference::Reader unit_reader = nullptr;

} // namespace

u32 UnitReference::create(Unit* unit) {
    if (unit_table.live == slot_count)
        show_fatal_error("Too many units: all %u unit references are in use.", slot_count);
    ++unit_table.live;
    u32 index = unit_table.cursor;
    while (unit_table.slots[index].unit)
        index = (index + 1) % slot_count;
    UnitSlot& slot = unit_table.slots[index];
    slot.generation = (slot.generation + 1) & 0x7FFF;
    slot.unit = unit;
    unit_table.cursor = (index + 1) % slot_count;
    return slot.generation << 16 | index;
}

void UnitReference::release(u32 reference) {
    if (!unit(reference))
        return;
    unit_table.slots[reference & 0xFFFF].unit = nullptr;
    --unit_table.live;
}

Unit* UnitReference::unit(u32 reference) {
    u32 index = reference & 0xFFFF;
    if (reference == invalid() || index >= slot_count)
        return nullptr;
    const UnitSlot& slot = unit_table.slots[index];
    return slot.generation == reference >> 16 ? slot.unit : nullptr;
}

u32 UnitReference::live_count() {
    return unit_table.live;
}

void UnitReference::set_reader(Reader reader) {
    unit_reader = reader;
}

u32 UnitReference::of(const Unit& unit) {
    return unit_reader ? unit_reader(unit) : invalid();
}

} // namespace korvalin
