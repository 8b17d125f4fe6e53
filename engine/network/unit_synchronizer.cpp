/*
 * Keeps world units and session game objects in pairs, so that a unit's root pose can travel
 * through the object's fields. spawn_unit starts from a unit and fills a new object;
 * on_game_object_event starts from an object and builds the unit. After that, update writes poses
 * out for the units in the local list, and apply_received reads changed fields back into units.
 * Two maps, one for each direction, hold the pairs and change together in map and unmap_object. A
 * lookup can itself drop a pair, because resolve unmaps an object whose unit is gone.
 */
#include "network/unit_synchronizer.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/actor.h"
#include "script/unit_reference.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_script_arguments.h"

#include <cstring>

namespace korvalin {
namespace {

// The field of the given id and kind; -1 when the type has no such field.
i32 field_of_kind(const NetworkConfig& config, const GameObjectType& type, u32 id, FieldKind kind) {
    i32 field = type.field_index(id);
    // The sign test comes first: -1 cast to u32 would ask field_type about a huge field number.
    if (field < 0 || config.field_type(type, u32(field)).kind != kind)
        return -1;
    return field;
}

// The pose of a stored rotation and position: the rotation normalised, none when it has (nearly)
// no length.
Matrix4x4 stored_pose(const f32* rotation, const f32* position) {
    Matrix4x4 pose = Matrix4x4::identity();
    set_rotation(pose, rotation);
    pose.m[3][0] = position[0], pose.m[3][1] = position[1], pose.m[3][2] = position[2];
    return pose;
}

} // namespace

// allocator_ is declared ahead of the maps and the list, so it is built before they take it and
// outlives them on destruction.
UnitSynchronizer::UnitSynchronizer(GameSession& session, i32 tag)
    : allocator_("unit_synchronizer", default_allocator()), session_(&session),
      config_(session.config()), tag_(tag), object_of_unit_(allocator_),
      unit_of_object_(allocator_), local_units_(allocator_) {}

bool UnitSynchronizer::handles_type(const NetworkConfig& config, const GameObjectType& type) {
    return field_of_kind(config, type, position_field, field_vector3) >= 0 &&
           field_of_kind(config, type, rotation_field, field_quaternion) >= 0 &&
           field_of_kind(config, type, unit_name_field, field_resource_id) >= 0 &&
           field_of_kind(config, type, synchronizer_id_field, field_int) >= 0;
}

// The reference comes by value because unmap_object may erase the very entry the caller read it
// from. After a null result, a pointer got from either map must not be read again.
Unit* UnitSynchronizer::resolve(u32 object, u32 reference) {
    if (Unit* unit = referenced_unit(reference))
        return unit;
    // Destroyed behind the synchronizer's back.
    unmap_object(object);
    return nullptr;
}

// Expects the object's earlier pair to be gone. Overwriting it here would replace the object's
// entry but leave the old unit's entry in object_of_unit_ and its place in the local list.
void UnitSynchronizer::map(u32 object, Unit* unit) {
    object_of_unit_.set(unit->reference_handle(), object);
    unit_of_object_.set(object, unit->reference_handle());
}

void UnitSynchronizer::unmap_object(u32 object) {
    const u32* reference = unit_of_object_.get(object);
    if (!reference)
        return;
    // Copied out, since the entry behind the pointer is erased below while the reference is still
    // needed for remove_local.
    u32 unit = *reference;
    const u32* mapped = object_of_unit_.get(unit);
    // The unit's entry goes only if it still names this object; a unit mapped since to another
    // object keeps that newer entry.
    if (mapped && *mapped == object)
        object_of_unit_.erase(unit);
    unit_of_object_.erase(object);
    remove_local(unit);
}

void UnitSynchronizer::remove_local(u32 reference) {
    for (u32 i = 0; i < local_units_.size(); ++i) {
        if (local_units_[i] == reference) {
            // The last entry fills the gap, so the order is not kept: removing 7 from {7, 9, 4}
            // leaves {4, 9}.
            local_units_[i] = local_units_[local_units_.size() - 1];
            local_units_.pop_back();
            return;
        }
    }
}

// Reads the tag from the object's storage, so it needs an object the session can still look up. It
// checks only the one field; a matching tag does not prove that the type has the other three.
i32 UnitSynchronizer::object_tag(u32 object) {
    u32 type_index = 0;
    const u8* storage = session_->game_object_storage(object, &type_index);
    if (!storage || type_index >= config_->object_types.size())
        return -1;
    const GameObjectType& type = config_->object_types[type_index];
    i32 field = field_of_kind(*config_, type, synchronizer_id_field, field_int);
    if (field < 0)
        return -1;
    i32 tag;
    std::memcpy(&tag, storage + type.field_offset(u32(field)), sizeof tag);
    return tag;
}

Unit* UnitSynchronizer::respawn(u32 object) {
    u32 type_index = 0;
    const u8* storage = session_->game_object_storage(object, &type_index);
    if (!storage || !world_)
        return nullptr;
    const GameObjectType& type = config_->object_types[type_index];
    // The caller matched only the tag. This check makes the field_index results below
    // non-negative, so they can be cast without a test.
    if (!handles_type(*config_, type))
        return nullptr;
    f32 position[3], rotation[4];
    u64 name;
    std::memcpy(position,
                storage + type.field_offset(u32(type.field_index(position_field))),
                sizeof position);
    std::memcpy(rotation,
                storage + type.field_offset(u32(type.field_index(rotation_field))),
                sizeof rotation);
    std::memcpy(&name, storage + type.field_offset(u32(type.field_index(unit_name_field))),
                sizeof name);
    Matrix4x4 pose = stored_pose(rotation, position);
    return world_->spawn_unit_simple(&name, &pose);
}

// A kinematic actor follows the pose it is given, so the local simulation does not pull the unit
// away from the received one. Null actors and those already kinematic are passed over.
void UnitSynchronizer::make_remote(Unit& unit) {
    for (Actor* actor : unit.actor_list()) {
        if (actor && actor->is_dynamic() && !actor->is_kinematic())
            actor->set_kinematic(true);
    }
    // Setting the root pose moves the whole unit.
    unit.gather_roots();
}

// Callers have dropped the unit's mappings by now, or never made them, so a unit that waits for
// its destruction is no longer found through the synchronizer.
void UnitSynchronizer::destroy_in_world(Unit& unit) {
    World& world = *unit.owning_world();
    // Inside a script's call on the world (a spawn callback, its update) the unit must wait.
    if (world.in_script_call())
        world.defer_destroy_unit(&unit);
    else
        world.destroy_unit(&unit);
}

void UnitSynchronizer::on_game_object_event(u32 object, u32 event, PeerId) {
    // Event kinds numbered above game_object_migrated_away are ignored, so this relies on the
    // order of the event values. The tag is read from the object, so a destroyed event takes
    // effect only while the object's storage can still be read.
    if (event > game_object_migrated_away || object_tag(object) != tag_)
        return;
    if (!world_) {
        log_info("network", "UnitSynchronizer: no world for the event %u of object %u", event,
                 object);
        return;
    }
    const u32* mapped = unit_of_object_.get(object);
    Unit* old = mapped ? resolve(object, *mapped) : nullptr;
    if (event == game_object_destroyed) {
        unmap_object(object);
        if (old)
            destroy_in_world(*old);
        return;
    }
    // A surviving old unit is replaced, not converted: make_remote has no reverse here. Unmapping
    // comes first, so that the old unit's entries and its place in the local list are gone before
    // map stores the new pair.
    if (old) {
        unmap_object(object);
        destroy_in_world(*old);
    }
    Unit* unit = respawn(object);
    if (!unit)
        return;
    map(object, unit);
    // Only an object that migrated here is sent from this peer. Units this peer spawned itself
    // enter the list in spawn_unit.
    if (event == game_object_migrated_to_me)
        local_units_.push_back(unit->reference_handle());
    else
        make_remote(*unit);
}

void UnitSynchronizer::update(f32) {
    if (local_units_.empty())
        return;
    // Resolving may drop entries: walk a copy.
    ScopedTempAllocator temporary(thread_temp_pool());
    PodArray<u32> units(temporary);
    units.resize(local_units_.size());
    std::memcpy(units.data(), local_units_.data(), local_units_.size() * sizeof(u32));
    for (u32 reference : units) {
        const u32* object = object_of_unit_.get(reference);
        // An earlier step of this walk may have unmapped the unit; the copy still lists it.
        if (!object)
            continue;
        u32 id = *object;
        Unit* unit = resolve(id, reference);
        // A unit at rest writes nothing, and the object keeps the last pose written.
        if (!unit || (!unit->is_awake() && !unit->is_physics_active()))
            continue;
        u32 type_index = 0;
        if (!session_->game_object_storage(id, &type_index))
            continue;
        // Mapped objects came through respawn or spawn_unit, and both checked handles_type, so the
        // two field indices below exist.
        const GameObjectType& type = config_->object_types[type_index];
        const Matrix4x4& world = unit->graph().worlds[0];
        f32 position[3] = {world.m[3][0], world.m[3][1], world.m[3][2]};
        Quaternion rotation = Quaternion::from_matrix(world);
        session_->set_game_object_field(id, u32(type.field_index(position_field)), position);
        session_->set_game_object_field(id, u32(type.field_index(rotation_field)), &rotation);
    }
}

void UnitSynchronizer::apply_received(f32, const u32* objects, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const u32* reference = unit_of_object_.get(objects[i]);
        Unit* unit = reference ? resolve(objects[i], *reference) : nullptr;
        u32 type_index = 0;
        // An id without a live unit here skips the storage lookup and ends at the same test as an
        // object without storage.
        const u8* storage = unit ? session_->game_object_storage(objects[i], &type_index) : nullptr;
        if (!storage)
            continue;
        const GameObjectType& type = config_->object_types[type_index];
        Quaternion rotation;
        Vector3 position;
        std::memcpy(&rotation, storage + type.field_offset(u32(type.field_index(rotation_field))),
                    sizeof rotation);
        std::memcpy(&position, storage + type.field_offset(u32(type.field_index(position_field))),
                    sizeof position);
        unit->place_root(position, rotation, wake_frames);
    }
}

Unit* UnitSynchronizer::spawn_unit(u64 unit_name, const Matrix4x4& pose, u32 type_index) {
    if (!world_ || type_index >= config_->object_types.size() ||
        !handles_type(*config_, config_->object_types[type_index])) {
        log_info("network", "UnitSynchronizer: cannot spawn without a world or a synchronized type");
        return nullptr;
    }
    const GameObjectType& type = config_->object_types[type_index];
    // The unit is made before the object, so a later failure has only the unit to undo.
    Unit* unit = world_->spawn_unit_simple(&unit_name, &pose);
    if (!unit)
        return nullptr;
    ScopedTempAllocator temporary(thread_temp_pool());
    u8 scratch[scratch_size];
    // A type of 1200 bytes still fits the stack buffer; one of 1201 takes temporary memory, which
    // lives until the function returns.
    u8* storage = type.storage_size <= scratch_size
                      ? scratch
                      : static_cast<u8*>(temporary.allocate(type.storage_size, 16).pointer);
    if (!storage) {
        destroy_in_world(*unit);
        return nullptr;
    }
    // Fields of the type other than the four start as zero instead of leftover memory.
    std::memset(storage, 0, type.storage_size);
    f32 position[3] = {pose.m[3][0], pose.m[3][1], pose.m[3][2]};
    Quaternion rotation = Quaternion::from_matrix(pose);
    std::memcpy(storage + type.field_offset(u32(type.field_index(position_field))), position,
                sizeof position);
    std::memcpy(storage + type.field_offset(u32(type.field_index(rotation_field))), &rotation,
                sizeof rotation);
    std::memcpy(storage + type.field_offset(u32(type.field_index(unit_name_field))), &unit_name,
                sizeof unit_name);
    std::memcpy(storage + type.field_offset(u32(type.field_index(synchronizer_id_field))), &tag_,
                sizeof tag_);
    u32 object = session_->create_game_object(type_index, storage);
    if (object == no_game_object) {
        destroy_in_world(*unit);
        return nullptr;
    }
    map(object, unit);
    // The spawning peer sends the pose, so the unit goes on the local list and its actors stay as
    // spawned.
    local_units_.push_back(unit->reference_handle());
    return unit;
}

void UnitSynchronizer::destroy_unit(Unit* unit) {
    const u32* mapped = unit ? object_of_unit_.get(unit->reference_handle()) : nullptr;
    if (!mapped)
        return;
    u32 object = *mapped;
    // Unmapped before the object is destroyed: should the session report that destruction back
    // here, no unit is found and none is destroyed twice.
    unmap_object(object);
    // The unit is destroyed only if its reference still leads to this same pointer; the object
    // goes either way.
    if (referenced_unit(unit->reference_handle()) == unit)
        destroy_in_world(*unit);
    session_->destroy_game_object(object);
}

Unit* UnitSynchronizer::game_object_id_to_unit(u32 object) {
    const u32* reference = unit_of_object_.get(object);
    return reference ? resolve(object, *reference) : nullptr;
}

u32 UnitSynchronizer::unit_to_game_object_id(const Unit* unit) {
    const u32* object = unit ? object_of_unit_.get(unit->reference_handle()) : nullptr;
    if (!object)
        return 0;
    // The id is read again only after resolve succeeded, since a null result has erased the entry
    // behind the pointer.
    return resolve(*object, unit->reference_handle()) ? *object : 0;
}

} // namespace korvalin
