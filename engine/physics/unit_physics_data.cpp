#include "physics/unit_physics_data.h"

namespace korvalin {

namespace {

template <class T> UnitPhysicsTable<T> table(const UnitPhysicsData& data, u32 offset, u32 count) {
    UnitPhysicsTable<T> out;
    u64 end = u64(offset) + u64(count) * sizeof(T);
    if (data.bytes && end <= data.size) {
        out.records = data.bytes + offset;
        out.count = count;
    }
    return out;
}

} // namespace

bool unit_physics_footer(const UnitPhysicsData& data, UnitPhysicsFooter& out) {
    if (!data.bytes || data.size < sizeof(UnitPhysicsFooter)) {
        out = UnitPhysicsFooter{};
        return false;
    }
    std::memcpy(&out, data.bytes + data.size - sizeof out, sizeof out);
    return true;
}

UnitPhysicsTable<UnitPhysicsActorRecord> unit_physics_actors(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer;
    unit_physics_footer(data, footer);
    return table<UnitPhysicsActorRecord>(data, footer.actor_offset, footer.actor_count);
}

UnitPhysicsTable<UnitPhysicsShapeRecord> unit_physics_shape_table(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer;
    unit_physics_footer(data, footer);
    return table<UnitPhysicsShapeRecord>(data, footer.shape_table_offset, footer.shape_table_count);
}

UnitPhysicsTable<UnitPhysicsOverride> unit_physics_shape_overrides(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer;
    unit_physics_footer(data, footer);
    return table<UnitPhysicsOverride>(data, footer.shape_override_offset,
                                      footer.shape_override_count);
}

} // namespace korvalin
