#include "world/world_owners.h"

#include "physics/actor_reference.h"
#include "physics/mover.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_data_actor.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

constexpr u64 unit_bit = u64(1) << 63;

} // namespace

u64 unit_owner(const Unit& unit) {
    return unit_bit | unit.reference;
}

u64 level_owner(const Level& level) {
    return u64(reinterpret_cast<uintptr_t>(&level));
}

Unit* owner_unit(u64 owner) {
    return owner & unit_bit ? referenced_unit(u32(owner)) : nullptr;
}

Level* owner_level(u64 owner) {
    return owner & unit_bit ? nullptr : reinterpret_cast<Level*>(uintptr_t(owner));
}

u32 owner_unit_reference(u64 owner) {
    return owner & unit_bit ? u32(owner) : UnitReference::invalid();
}

u32 WorldOwners::owner_unit(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    return unit ? unit->reference : UnitReference::invalid();
}

u64 WorldOwners::owner_resource_name(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    return unit ? Unit::resource_name(unit) : 0;
}

UnitActorLookup WorldOwners::find_unit_actor(u32 unit_reference, u32 actor_name,
                                             UnitPhysicsInstance*& instance,
                                             u32& data_actor) const {
    const Unit* unit = referenced_unit(unit_reference);
    if (!unit || unit->world != world_)
        return UnitActorLookup::other_world;
    PhysicsWorld* physics = nullptr;
    return locate_unit_data_actor(*unit, actor_name, physics, instance, data_actor)
               ? UnitActorLookup::found
               : UnitActorLookup::no_actor;
}

u64 WorldOwners::unit_owner(u32 unit_reference, const NodePoses*& poses) const {
    const Unit* unit = referenced_unit(unit_reference);
    poses = unit ? &unit->scene_graph.poses() : nullptr;
    return unit ? korvalin::unit_owner(*unit) : 0;
}

bool WorldOwners::owner_live(u64 owner) const {
    return korvalin::owner_unit(owner) != nullptr;
}

const MeshData* WorldOwners::find_mesh(const void* unit_resource, u32 mesh_name) const {
    const MeshData* found = nullptr;
    for (const MeshTemplate* mesh : static_cast<const MeshGeometry*>(unit_resource)->mesh_templates) {
        if (mesh->name == mesh_name)
            found = mesh->geometry;
    }
    return found;
}

u32 WorldOwners::render_handle(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    return unit ? u32(unit->scene_graph.render_handle) : 0xFFFFFFFFu;
}

LuaEnvironment* WorldOwners::environment() const {
    return world_->environment;
}

LuaReferenceTable* WorldOwners::level_state(u64 level) const {
    Level* found = owner_level(level);
    return found ? &found->flow_state : nullptr;
}

namespace {

// An actor or mover reference read from an event record, resolved with its unit.
template <class Reference, auto resolve> FlowPhysicsObject resolve_physics(const void* bytes) {
    Reference reference;
    std::memcpy(&reference, bytes, sizeof reference);
    auto* record = resolve(reference);
    Unit* owner = record ? owner_unit(record->owner) : nullptr;
    return {record, owner ? owner->reference : UnitReference::invalid()};
}

} // namespace

FlowPhysicsObject WorldOwners::resolve_actor(const void* reference) const {
    return resolve_physics<ActorReference, resolve_actor_reference>(reference);
}

FlowPhysicsObject WorldOwners::resolve_mover(const void* reference) const {
    return resolve_physics<MoverReference, resolve_mover_reference>(reference);
}

} // namespace korvalin
