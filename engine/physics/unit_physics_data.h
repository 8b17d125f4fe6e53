// UnitPhysicsData: the physics block of a unit resource, read in place: serialised collections
// with the engine's tables, found through the 128-byte footer that ends the block.
//
// A view; the unit resource owns the bytes. Any thread while the resource lives.
//
// Failure: check_unit_physics_data says once, when the resource is brought in, whether every
// offset, count, index and both collections hold; a block that fails is emptied by the resource.
// The accessors stay safe on any block anyway: an index past its count answers none (0, -1,
// false or a zero vector).
#pragma once

#include "foundation/math/matrix.h"

#include <cstring>

namespace korvalin {

struct UnitPhysicsData {
    const u8* bytes;
    u32 size;
};

// Offsets count from the block's start.
struct UnitPhysicsFooter {
    u8 unused[8];
    u32 shared_offset;
    u32 shared_size;
    Matrix4x4 reference_matrix;
    u32 unit_offset;
    u32 unit_size;
    u32 actor_offset;
    u32 actor_count;
    u32 joint_offset; // UnitPhysicsJointRecord each
    u32 joint_count;
    u32 shape_table_offset; // UnitPhysicsShapeRecord each, sorted by actor, then shape index
    u32 shape_table_count;
    u32 shape_override_offset; // UnitPhysicsOverride each: shape id, shape template id
    u32 shape_override_count;
    u32 material_override_offset; // UnitPhysicsOverride each: object index, material id
    u32 material_override_count;
};
static_assert(sizeof(UnitPhysicsFooter) == 128);

// Default flag word bits.
enum UnitShapeDefault : u32 {
    unit_shape_trigger = 1,
    unit_shape_collides = 2,
    unit_shape_queryable = 4,
};

struct UnitPhysicsShapeRecord {
    u32 actor_index;
    u32 shape_index;
    u32 shape_id;
    u32 default_flags; // UnitShapeDefault bits
};

struct UnitPhysicsOverride {
    u32 object_index;
    u32 id;
};

// 72 bytes each.
struct UnitPhysicsActorRecord {
    u32 collection_index; // of the actor's rigid actor in the per-unit collection
    u32 name;             // IdHash32
    u32 node;             // IdHash32 of the node it follows
    u32 flags;            // bit 0: made with the unit
    Vector3 velocity;     // initial, in unit space
    Vector3 angular_velocity;
    u32 joint_list_offset;
    u32 joint_count;
    i32 events[6];
};
static_assert(sizeof(UnitPhysicsActorRecord) == 72);

// 68 bytes each in the block: the joint's stored frame, then its index in the per-unit collection.
struct UnitPhysicsJointRecord {
    Matrix4x4 frame;
    u32 collection_index;
};
constexpr u32 unit_physics_joint_record_bytes = 68;

// False (out zeroed) for a block too small to hold a footer.
bool unit_physics_footer(const UnitPhysicsData& data, UnitPhysicsFooter& out);

// A table of count records of T at offset; an empty one when it does not lie inside the block.
template <class T> struct UnitPhysicsTable {
    const u8* records = nullptr;
    u32 count = 0;

    T operator[](u32 i) const {
        T record;
        std::memcpy(&record, records + u64(i) * sizeof(T), sizeof(T));
        return record;
    }
};

// The actor records; an empty table when they do not lie inside the block, so a data actor index
// is checked against its count.
UnitPhysicsTable<UnitPhysicsActorRecord> unit_physics_actors(const UnitPhysicsData& data);
UnitPhysicsTable<UnitPhysicsShapeRecord> unit_physics_shape_table(const UnitPhysicsData& data);
UnitPhysicsTable<UnitPhysicsOverride> unit_physics_shape_overrides(const UnitPhysicsData& data);
UnitPhysicsTable<UnitPhysicsOverride> unit_physics_material_overrides(const UnitPhysicsData& data);

// The serialised parts: the shared one (materials, meshes) and the per-unit one (actors, shapes,
// joints). Null with size 0 when outside the block.
UnitPhysicsData unit_physics_shared_part(const UnitPhysicsData& data);
UnitPhysicsData unit_physics_unit_part(const UnitPhysicsData& data);

u32 unit_physics_actor_count(const UnitPhysicsData& data);
// The first actor record with the name; -1 when none.
i32 find_actor_index(const UnitPhysicsData& data, u32 name);
u32 unit_physics_actor_name(const UnitPhysicsData& data, u32 actor);
u32 unit_physics_actor_node(const UnitPhysicsData& data, u32 actor);
bool unit_physics_creates_actor(const UnitPhysicsData& data, u32 actor);
Vector3 unit_physics_actor_velocity(const UnitPhysicsData& data, u32 actor);
Vector3 unit_physics_actor_angular_velocity(const UnitPhysicsData& data, u32 actor);
// All -1 past the count.
void unit_physics_actor_events(const UnitPhysicsData& data, u32 actor, i32 events[6]);
u32 unit_physics_joint_count(const UnitPhysicsData& data, u32 actor);
// The j-th joint of the actor's list; -1 past either count.
i32 unit_physics_joint_index(const UnitPhysicsData& data, u32 actor, u32 j);
// False, out untouched, past the joint count.
bool unit_physics_joint(const UnitPhysicsData& data, u32 joint, UnitPhysicsJointRecord& out);
Matrix4x4 unit_physics_reference_matrix(const UnitPhysicsData& data);

// Whether the block is sound: footer offsets and counts inside it, every table inside it, the
// actors' joint lists inside it with indices below the joint count, the shape table sorted, the
// collection indices of actor records, joint records and overrides naming objects of the right
// kind, and both parts reading as collections (the per-unit one with the shared one's objects as
// its user references). An empty block is sound.
bool check_unit_physics_data(const UnitPhysicsData& data);

} // namespace korvalin
