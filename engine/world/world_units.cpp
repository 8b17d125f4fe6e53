// The World's unit road: spawning units from resources, waking them, taking them out, and hanging
// one unit under a node of another.
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/mutex.h"
#include "particles/particle_world.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/world_decals.h"
#include "renderer/shading/material_manager.h"
#include "resource/resource_manager.h"
#include "script/unit_reference.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

namespace korvalin {

namespace {

// Appends unit to list under the list lock unless it is listed already; the index is tested
// before the lock and again under it, so callers on several threads add it once.
void add_locked(Mutex& lock, Array<Unit*>& list, i32& index, Unit* unit) {
    if (index != -1)
        return;
    ScopedLock hold(lock);
    if (index != -1)
        return;
    // The list's size before and after the push shows whether it grew. If it did not, the index
    // stays -1 and a later call tries again.
    u32 position = list.size();
    list.push_back(unit);
    if (list.size() != position)
        index = i32(position);
}

// A linear search, because a unit keeps no index into such a list. The units behind it move up and
// keep their order; a unit that is not listed changes nothing.
void remove_ordered(Array<Unit*>& list, Unit* unit) {
    for (Unit*& listed : list) {
        if (listed == unit) {
            list.erase(&listed);
            return;
        }
    }
}

} // namespace

// Removes in constant time by moving the last unit into the gap, so the list's order changes. From
// A, B, C, removing A leaves C, B, and C's stored position goes from 2 to 0. It takes no lock,
// unlike add_locked, so no other thread may be adding to the same list meanwhile.
void World::swap_remove(Array<Unit*>& list, i32 UnitListPositions::*index, Unit* unit) {
    i32 position = unit->list_positions_.*index;
    if (position == -1)
        return;
    Unit* last = list[list.size() - 1];
    list[u32(position)] = last;
    last->list_positions_.*index = position;
    list.pop_back();
    // Must come last: when unit is itself the last entry, the line that updates last has just
    // written its old position back.
    unit->list_positions_.*index = -1;
}

// Drops each pointer the World's lists and the decal and baked-lighting services hold, while the
// unit is still alive to give its owner keys and positions. It does not free the unit.
void World::take_out_of_lists(Unit* unit) {
    if (services_.decals)
        services_.decals->remove_unit(unit_owner(*unit));
    if (services_.baked_lighting)
        services_.baked_lighting->remove_unit(baked_unit_of(*unit));
    remove_ordered(units, unit);
    swap_remove(awake_units, &UnitListPositions::awake, unit);
    swap_remove(physics_active_units, &UnitListPositions::physics_active, unit);
    swap_remove(linked_units, &UnitListPositions::linked, unit);
}

// unit_name must not be null. A null pose means identity, and a null or zero material name leaves
// the choice to the resource's default material.
Unit* World::spawn_unit(const u64* unit_name, const u64* material_name, const Matrix4x4* pose,
                        u32 override_count, const OrientationOverride* overrides,
                        bool fire_spawned) {
    MeshGeometry* found =
        services_.resources ? services_.resources->get<MeshGeometry>(*unit_name) : nullptr;
    if (!resource_present(found)) {
        log_info("World", "Cannot spawn unit %s: it is not loaded and there is no default.",
                 IdHash64::to_string(IdHash64(*unit_name)));
        return nullptr;
    }
    return spawn_unit_from_resource(found, material_name, pose, override_count, overrides,
                                    fire_spawned);
}

Unit* World::spawn_unit_simple(const u64* unit_name, const Matrix4x4* pose) {
    u64 no_material = 0;
    return spawn_unit(unit_name, &no_material, pose, 0, nullptr, true);
}

Unit* World::spawn_unit_from_resource(MeshGeometry* resource, const u64* material_name,
                                      const Matrix4x4* pose, u32 override_count,
                                      const OrientationOverride* overrides, bool fire_spawned) {
    // A non-zero material name wins outright: if it turns out not to be present, the unit gets no
    // materials rather than the resource's default. The default is fetched only when the manager
    // has it.
    MaterialManager* materials = nullptr;
    if (services_.resources && material_name && *material_name != 0) {
        materials = services_.resources->get<MaterialManager>(*material_name);
    } else if (services_.resources && resource->default_material != 0 &&
               services_.resources->has(resource_type_id<MaterialManager>(),
                                        resource->default_material)) {
        materials = services_.resources->get<MaterialManager>(resource->default_material);
    }
    if (!resource_present(materials))
        materials = nullptr;

    Matrix4x4 identity = Matrix4x4::identity();
    Unit* unit = make_object<Unit>(units_allocator, services_.resources, resource, materials, this,
                                   pose ? *pose : identity, override_count, overrides);
    if (!unit) {
        log_info("World", "Out of memory for a unit of %s.",
                 IdHash64::to_string(IdHash64(resource->name)));
        return nullptr;
    }
    // An unchanged size after the push means the list could not grow. The unit is then deleted,
    // since an unlisted one would be lost to the World.
    u32 count = units.size();
    units.push_back(unit);
    if (units.size() == count) {
        delete_object(units_allocator, unit);
        log_info("World", "Out of memory for a unit of %s.",
                 IdHash64::to_string(IdHash64(resource->name)));
        return nullptr;
    }
    if (unit->activity_flags() & unit_needs_scene_update)
        wake_unit(unit, 1);
    // Fired last, so that whatever the event runs finds the unit listed and, if it needs scene
    // updates, awake.
    if (fire_spawned)
        unit->trigger_unit_spawned();
    return unit;
}

// For a unit constructed elsewhere. Unlike a spawned one it is woken whatever its activity flags
// say, and no spawned event is fired.
void World::add_unit(Unit* unit, const Matrix4x4* pose) {
    Matrix4x4 identity = Matrix4x4::identity();
    unit->setup_external(pose ? *pose : identity);
    units.push_back(unit);
    wake_unit(unit, 1);
}

// The waking time is renewed even when the unit is already listed; only the listing is skipped
// then.
u32 World::wake_unit(Unit* unit, u32 frames) {
    u32 until = unit->keep_awake(frames);
    add_locked(list_lock, awake_units, unit->list_positions_.awake, unit);
    return until;
}

void World::add_physics_active_unit(Unit* unit) {
    add_locked(list_lock, physics_active_units, unit->list_positions_.physics_active, unit);
}

// Destroys can nest, so the whole chain is walked. If A's despawn event destroys B, the chain is
// B, then A, and both count as being destroyed.
bool World::is_being_destroyed(const Unit* unit) const {
    for (const UnitBeingDestroyed* entry = units_being_destroyed_; entry; entry = entry->outer) {
        if (entry->unit == unit)
            return true;
    }
    return false;
}

void World::destroy_unit(Unit* unit) {
    if (is_being_destroyed(unit))
        return;
    // The entry lives on this call's stack and is linked in before the despawn event runs, so a
    // destroy of the same unit from inside that event returns early instead of deleting it twice.
    // It must be unlinked before this function returns.
    UnitBeingDestroyed entry{unit, units_being_destroyed_};
    units_being_destroyed_ = &entry;
    cancel_flow_events(unit);
    unit->trigger_unit_despawning();
    if (services_.particle_world)
        services_.particle_world->unit_destroyed(unit_owner(*unit));
    // The lists hold plain pointers, so the unit leaves them before it is deleted.
    take_out_of_lists(unit);
    delete_object(units_allocator, unit);
    units_being_destroyed_ = entry.outer;
}

void World::defer_destroy_unit(Unit* unit) {
    if (is_being_destroyed(unit))
        return;
    // A unit queued twice would be destroyed a second time after its memory is gone.
    for (Unit* waiting : units_to_destroy) {
        if (waiting == unit)
            return;
    }
    // The reference is given up at once, while the unit itself stays in the World's lists until
    // destroy_deferred reaches it.
    UnitReference::release(unit->reference_handle());
    units_to_destroy.push_back(unit);
}

void World::destroy_deferred() {
    // A destroy may ask for more (a despawn event's flow): taken in order until none is left.
    while (!units_to_destroy.empty() || !levels_to_destroy.empty()) {
        // Waiting units go before levels, and this is tested anew each round: units queued while
        // one level is destroyed go before the next level.
        if (!units_to_destroy.empty()) {
            Unit* unit = units_to_destroy[0];
            // Taken off the queue before the destroy, which may append to the same array.
            units_to_destroy.erase(units_to_destroy.begin());
            destroy_unit(unit);
        } else {
            Level* level = levels_to_destroy[0];
            levels_to_destroy.erase(levels_to_destroy.begin());
            destroy_level_now(level);
        }
    }
}

// Runs no despawn event and cancels no flow events, unlike destroy_unit, and leaves the memory to
// free_unit.
bool World::remove_unit_from_lists(Unit* unit) {
    take_out_of_lists(unit);
    return unit->kill();
}

// Touches no list, so the unit must have been taken out of them first. Null is ignored.
void World::free_unit(Unit* unit) {
    if (unit)
        delete_object(units_allocator, unit);
}

void World::link_unit(Unit* child, u32 child_node, Unit* parent, u32 parent_node) {
    // A cycle would keep walks up the link parents, such as the one in follows_physics, from
    // ending. Linking a unit to itself is refused here too.
    if (child->is_self_or_ancestor_of(parent)) {
        log_info("World", "Cannot link unit %s under unit %s: it would hang under itself.",
                 IdHash64::to_string(IdHash64(Unit::resource_name(child))),
                 IdHash64::to_string(IdHash64(Unit::resource_name(parent))));
        return;
    }
    if (child_node >= child->graph().node_count || parent_node >= parent->graph().node_count) {
        log_info("World", "Cannot link node %u of unit %s under node %u of unit %s: no such node.",
                 child_node, IdHash64::to_string(IdHash64(Unit::resource_name(child))), parent_node,
                 IdHash64::to_string(IdHash64(Unit::resource_name(parent))));
        return;
    }
    // A child that is linked already keeps its slot and only changes parent.
    if (child->list_positions_.linked == -1) {
        u32 position = linked_units.size();
        linked_units.push_back(child);
        if (linked_units.size() != position)
            child->list_positions_.linked = i32(position);
    }
    // The child node snaps onto the parent node; its world pose follows it from the next step.
    child->graph().locals[child_node].set_identity();
    child->graph().mark_dirty(child_node);
    child->graph().link(i32(child_node), parent->graph(), i32(parent_node));
    // update_scene unlinks any listed unit without a link parent as an orphan, so this has to be
    // set along with the graph link.
    child->set_link_parent(parent);
}

// Reorders linked_units, which is why update_scene gathers its orphans first and unlinks them
// after its walk.
void World::unlink_unit(Unit* unit) {
    swap_remove(linked_units, &UnitListPositions::linked, unit);
    unit->graph().unlink();
    unit->set_link_parent(nullptr);
}

} // namespace korvalin
