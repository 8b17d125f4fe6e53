/*
 * Reads a unit's physics block in place: the footer at the block's end is copied out, and its
 * offsets and counts lead to the tables, the two serialised parts and the joint lists. Each
 * accessor reads the footer afresh and bounds what it finds, so a bad offset turns into an empty
 * table, a null part or a none answer. The check of the whole block is stricter: regions must end
 * before the footer, the shape table must be sorted and stored indices must name objects of the
 * right kind.
 */
#include "physics/unit_physics_data.h"

#include "platform/physx/collection.h"

namespace korvalin {

namespace {

// The sum is made in 64 bits. In 32 bits an offset of 0xFFFFFFF0 with 0x20 bytes would wrap to
// 0x10 and pass as inside.
bool inside(const UnitPhysicsData& data, u32 offset, u64 bytes) {
    return data.bytes && u64(offset) + bytes <= data.size;
}

// A table that does not fit keeps its default null pointer and zero count, so loops over it end at
// once and index checks against the count fail before a record is read.
template <class T> UnitPhysicsTable<T> table(const UnitPhysicsData& data, u32 offset, u32 count) {
    UnitPhysicsTable<T> out;
    if (inside(data, offset, u64(count) * sizeof(T))) {
        out.records = data.bytes + offset;
        out.count = count;
    }
    return out;
}

// The result of unit_physics_footer can be dropped because a failed read leaves a zeroed footer,
// whose zero counts and sizes give empty tables and null parts.
UnitPhysicsFooter footer_of(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer;
    unit_physics_footer(data, footer);
    return footer;
}

UnitPhysicsData part(const UnitPhysicsData& data, u32 offset, u32 size) {
    if (!inside(data, offset, size) || size == 0)
        return {nullptr, 0};
    return {data.bytes + offset, size};
}

// The actor record, when a is below the count.
bool actor_record(const UnitPhysicsData& data, u32 a, UnitPhysicsActorRecord& out) {
    UnitPhysicsTable<UnitPhysicsActorRecord> actors = unit_physics_actors(data);
    if (a >= actors.count)
        return false;
    out = actors[a];
    return true;
}

// Copied rather than dereferenced, since a joint list may start at an offset that is not a
// multiple of 4.
u32 read_u32(const u8* bytes) {
    u32 value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// data.size must be at least the footer's 128 bytes, or the unsigned subtraction wraps; the check
// reads the footer first for that reason. In a 1000-byte block a region may end at 872 at the
// latest.
bool lies_before_footer(const UnitPhysicsData& data, u32 offset, u64 bytes) {
    return u64(offset) + bytes <= data.size - sizeof(UnitPhysicsFooter);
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
    UnitPhysicsFooter footer = footer_of(data);
    return table<UnitPhysicsActorRecord>(data, footer.actor_offset, footer.actor_count);
}

UnitPhysicsTable<UnitPhysicsShapeRecord> unit_physics_shape_table(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer = footer_of(data);
    return table<UnitPhysicsShapeRecord>(data, footer.shape_table_offset, footer.shape_table_count);
}

UnitPhysicsTable<UnitPhysicsOverride> unit_physics_shape_overrides(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer = footer_of(data);
    return table<UnitPhysicsOverride>(data, footer.shape_override_offset,
                                      footer.shape_override_count);
}

UnitPhysicsTable<UnitPhysicsOverride> unit_physics_material_overrides(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer = footer_of(data);
    return table<UnitPhysicsOverride>(data, footer.material_override_offset,
                                      footer.material_override_count);
}

UnitPhysicsData unit_physics_shared_part(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer = footer_of(data);
    return part(data, footer.shared_offset, footer.shared_size);
}

UnitPhysicsData unit_physics_unit_part(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer = footer_of(data);
    return part(data, footer.unit_offset, footer.unit_size);
}

u32 unit_physics_actor_count(const UnitPhysicsData& data) {
    return unit_physics_actors(data).count;
}

i32 find_actor_index(const UnitPhysicsData& data, u32 name) {
    UnitPhysicsTable<UnitPhysicsActorRecord> actors = unit_physics_actors(data);
    for (u32 i = 0; i < actors.count; ++i) {
        if (actors[i].name == name)
            return i32(i);
    }
    return -1;
}

u32 unit_physics_actor_name(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    return actor_record(data, actor, record) ? record.name : 0;
}

u32 unit_physics_actor_node(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    return actor_record(data, actor, record) ? record.node : 0;
}

bool unit_physics_creates_actor(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    return actor_record(data, actor, record) && (record.flags & 1);
}

Vector3 unit_physics_actor_velocity(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    return actor_record(data, actor, record) ? record.velocity : Vector3{0, 0, 0};
}

Vector3 unit_physics_actor_angular_velocity(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    return actor_record(data, actor, record) ? record.angular_velocity : Vector3{0, 0, 0};
}

void unit_physics_actor_events(const UnitPhysicsData& data, u32 actor, i32 events[6]) {
    UnitPhysicsActorRecord record;
    bool found = actor_record(data, actor, record);
    for (u32 i = 0; i < 6; ++i)
        events[i] = found ? record.events[i] : -1;
}

// The count is 0 when the list does not lie inside the block, which lets unit_physics_joint_index
// read an entry after comparing j with this count alone.
u32 unit_physics_joint_count(const UnitPhysicsData& data, u32 actor) {
    UnitPhysicsActorRecord record;
    if (!actor_record(data, actor, record) ||
        !inside(data, record.joint_list_offset, u64(record.joint_count) * 4))
        return 0;
    return record.joint_count;
}

i32 unit_physics_joint_index(const UnitPhysicsData& data, u32 actor, u32 j) {
    if (j >= unit_physics_joint_count(data, actor))
        return -1;
    // This lookup cannot fail: a joint count above j means the actor record was already found.
    UnitPhysicsActorRecord record;
    actor_record(data, actor, record);
    return i32(read_u32(data.bytes + record.joint_list_offset + u64(j) * 4));
}

// The whole joint table must lie inside the block, not just the record asked for. Records are read
// field by field at a 68-byte stride, the 64-byte frame and then the index, so record 2 starts 136
// bytes into the table and padding in the struct does not matter.
bool unit_physics_joint(const UnitPhysicsData& data, u32 joint, UnitPhysicsJointRecord& out) {
    UnitPhysicsFooter footer = footer_of(data);
    if (joint >= footer.joint_count ||
        !inside(data, footer.joint_offset,
                u64(footer.joint_count) * unit_physics_joint_record_bytes))
        return false;
    const u8* record =
        data.bytes + footer.joint_offset + u64(joint) * unit_physics_joint_record_bytes;
    std::memcpy(&out.frame, record, sizeof out.frame);
    out.collection_index = read_u32(record + sizeof out.frame);
    return true;
}

// Tests the footer itself instead of using footer_of: a zeroed footer would give a zero matrix,
// where a block too small for a footer answers identity.
Matrix4x4 unit_physics_reference_matrix(const UnitPhysicsData& data) {
    UnitPhysicsFooter footer;
    return unit_physics_footer(data, footer) ? footer.reference_matrix : Matrix4x4::identity();
}

bool check_unit_physics_data(const UnitPhysicsData& data) {
    if (!data.bytes || data.size == 0)
        return true;
    UnitPhysicsFooter f;
    if (!unit_physics_footer(data, f))
        return false;
    struct Span {
        u32 offset;
        u64 bytes;
    };
    // Counts are widened before multiplying: 0x20000000 actor records of 72 bytes would come to 0
    // in 32 bits and look like an empty table.
    const Span spans[] = {
        {f.shared_offset, f.shared_size},
        {f.unit_offset, f.unit_size},
        {f.actor_offset, u64(f.actor_count) * sizeof(UnitPhysicsActorRecord)},
        {f.joint_offset, u64(f.joint_count) * unit_physics_joint_record_bytes},
        {f.shape_table_offset, u64(f.shape_table_count) * sizeof(UnitPhysicsShapeRecord)},
        {f.shape_override_offset, u64(f.shape_override_count) * sizeof(UnitPhysicsOverride)},
        {f.material_override_offset, u64(f.material_override_count) * sizeof(UnitPhysicsOverride)},
    };
    for (const Span& span : spans) {
        if (!lies_before_footer(data, span.offset, span.bytes))
            return false;
    }

    UnitPhysicsTable<UnitPhysicsShapeRecord> shapes = unit_physics_shape_table(data);
    for (u32 i = 1; i < shapes.count; ++i) {
        UnitPhysicsShapeRecord a = shapes[i - 1], b = shapes[i];
        // Pairs must rise strictly, which also rules out duplicates: (0, 1), (0, 2), (1, 0)
        // passes, while (0, 1), (0, 1) fails.
        if (a.actor_index > b.actor_index ||
            (a.actor_index == b.actor_index && a.shape_index >= b.shape_index))
            return false;
    }

    // Both parts must read; the kinds they export answer the index checks below.
    physx::UserReferences shared, unit;
    UnitPhysicsData shared_part = unit_physics_shared_part(data);
    UnitPhysicsData unit_part = unit_physics_unit_part(data);
    // The shared part goes first because the objects it exports are the user references the
    // per-unit part is read against.
    if (!physx::check_collection(shared_part.bytes, shared_part.size, nullptr, &shared) ||
        !physx::check_collection(unit_part.bytes, unit_part.size, &shared, &unit))
        return false;
    // An index past the exports gets the kind none, so the comparisons below reject it without a
    // range test of their own.
    auto kind_in = [](const physx::UserReferences& part, u32 index) {
        return index < part.size() ? part.kind(index) : physx::CollectionKind::none;
    };

    UnitPhysicsTable<UnitPhysicsActorRecord> actors = unit_physics_actors(data);
    for (u32 a = 0; a < actors.count; ++a) {
        UnitPhysicsActorRecord record = actors[a];
        physx::CollectionKind kind = kind_in(unit, record.collection_index);
        if (kind != physx::CollectionKind::rigid_static &&
            kind != physx::CollectionKind::rigid_dynamic)
            return false;
        if (!lies_before_footer(data, record.joint_list_offset, u64(record.joint_count) * 4))
            return false;
        for (u32 j = 0; j < record.joint_count; ++j) {
            if (read_u32(data.bytes + record.joint_list_offset + u64(j) * 4) >= f.joint_count)
                return false;
        }
    }
    for (u32 j = 0; j < f.joint_count; ++j) {
        UnitPhysicsJointRecord record;
        // The result needs no test: j is below the footer's count and the joint table was found
        // inside the block above.
        unit_physics_joint(data, j, record);
        if (kind_in(unit, record.collection_index) != physx::CollectionKind::spherical_joint)
            return false;
    }
    UnitPhysicsTable<UnitPhysicsOverride> overrides = unit_physics_shape_overrides(data);
    for (u32 i = 0; i < overrides.count; ++i) {
        if (kind_in(unit, overrides[i].object_index) != physx::CollectionKind::shape)
            return false;
    }
    // Material overrides index the objects of the shared part, where the shape overrides above
    // index those of the per-unit part.
    UnitPhysicsTable<UnitPhysicsOverride> materials = unit_physics_material_overrides(data);
    for (u32 i = 0; i < materials.count; ++i) {
        if (kind_in(shared, materials[i].object_index) != physx::CollectionKind::material)
            return false;
    }
    return true;
}

} // namespace korvalin
