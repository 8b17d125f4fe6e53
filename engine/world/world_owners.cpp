/*
 * Turns units and levels into 64-bit owner words and back, and answers what lower libraries ask
 * with such a word or with a unit reference. A unit is looked up again from its reference on each
 * call, so no unit pointer is kept between calls. When nothing live is found, the answer is one
 * that means none, such as null, false or an invalid reference. Some answers also insist that the
 * unit belongs to this object's World, while others, such as waking a unit, serve units of other
 * worlds too.
 */
#include "world/world_owners.h"
#include "animation/state_machine_resource.h"

#include "physics/actor_reference.h"
#include "physics/mover.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/light.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

constexpr u64 unit_bit = u64(1) << 63;

} // namespace

u64 unit_owner(const Unit& unit) {
    return unit_bit | unit.reference_handle();
}

u64 level_owner(const Level& level) {
    return u64(reinterpret_cast<uintptr_t>(&level));
}

Unit* owner_unit(u64 owner) {
    // Reference 5 makes the word 0x8000000000000005. Narrowing it to u32 gives 5 back, because the
    // mark in bit 63 lies above the low 32 bits.
    return owner & unit_bit ? referenced_unit(u32(owner)) : nullptr;
}

Level* owner_level(u64 owner) {
    // The word is cast back without a lookup, so a caller must not use it for longer than the
    // level lives. Word 0 has the bit clear and comes out as null.
    return owner & unit_bit ? nullptr : reinterpret_cast<Level*>(uintptr_t(owner));
}

u32 owner_unit_reference(u64 owner) {
    return owner & unit_bit ? u32(owner) : UnitReference::invalid();
}

u32 WorldOwners::owner_unit(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    return unit ? unit->reference_handle() : UnitReference::invalid();
}

u64 WorldOwners::owner_resource_name(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    return unit ? Unit::resource_name(unit) : 0;
}

UnitActorLookup WorldOwners::find_unit_actor(u32 unit_reference, u32 actor_name,
                                             UnitPhysicsInstance*& instance,
                                             u32& data_actor) const {
    const Unit* unit = referenced_unit(unit_reference);
    // A unit that is gone answers other_world as well, so no_actor is only said of a live unit of
    // this World.
    if (!unit || unit->owning_world() != world_)
        return UnitActorLookup::other_world;
    PhysicsWorld* physics = nullptr;
    return unit->locate_data_actor(actor_name, physics, instance, data_actor)
               ? UnitActorLookup::found
               : UnitActorLookup::no_actor;
}

u64 WorldOwners::unit_owner(u32 unit_reference, const NodePoses*& poses) const {
    const Unit* unit = referenced_unit(unit_reference);
    // poses is written in both cases, so a caller's earlier pointer does not outlast a failed
    // lookup.
    poses = unit ? &unit->graph().poses() : nullptr;
    return unit ? korvalin::unit_owner(*unit) : 0;
}

void WorldOwners::create_state_actors(u64 owner, const ActorSet& set) {
    if (Unit* unit = korvalin::owner_unit(owner))
        unit->create_state_actors(set.dynamic_actors.data(), set.dynamic_actors.size(),
                                  set.kinematic_actors.data(), set.kinematic_actors.size());
}

void WorldOwners::destroy_state_actors(u64 owner, const ActorSet& set) {
    if (Unit* unit = korvalin::owner_unit(owner))
        unit->destroy_state_actors(set.dynamic_actors.data(), set.dynamic_actors.size(),
                                   set.kinematic_actors.data(), set.kinematic_actors.size());
}

void WorldOwners::wake_unit(u32 reference, u32 frames) {
    if (Unit* unit = referenced_unit(reference); unit && unit->owning_world())
        unit->owning_world()->wake_unit(unit, frames);
}

void WorldOwners::set_light_material(u32 reference, Light& light, u32 material) {
    Unit* unit = referenced_unit(reference);
    if (!unit)
        return;
    // Another unit's light would be given a material from this unit's allocator.
    for (Light* own : unit->light_list()) {
        if (own == &light) {
            unit->set_light_material(&light, material);
            return;
        }
    }
}

bool WorldOwners::unit_scene_graph(u32 reference, NodePoses*& graph, i32& render_handle) {
    Unit* unit = referenced_unit(reference);
    if (!unit)
        return false;
    graph = &unit->graph();
    render_handle = unit->graph().render_handle;
    return true;
}

bool WorldOwners::dispatch_line_object(const void* world, LineObject& line_object) {
    // The object is dispatched only while this World holds it. False tells the caller that nothing
    // was dispatched.
    if (world != world_ || !world_->holds_line_object(&line_object))
        return false;
    world_->dispatch_line_object(&line_object);
    return true;
}

BakedUnit baked_unit_of(const Unit& unit) {
    BakedUnit view;
    view.owner = unit_owner(unit);
    view.level_id = unit.level_id();
    view.meshes = unit.mesh_list();
    return view;
}

bool WorldOwners::baked_unit(u32 reference, BakedUnit& out) const {
    Unit* unit = referenced_unit(reference);
    if (!unit || unit->owning_world() != world_)
        return false;
    out = baked_unit_of(*unit);
    return true;
}

void WorldOwners::baked_units(PodArray<BakedUnit>& out) const {
    // Entries go after whatever out already holds; it is not cleared first.
    for (const Unit* unit : world_->unit_list())
        out.push_back(baked_unit_of(*unit));
}

bool WorldOwners::owner_live(u64 owner) const {
    // True for units only: a level's word and 0 both make owner_unit return null.
    return korvalin::owner_unit(owner) != nullptr;
}

const MeshData* WorldOwners::find_mesh(const void* unit_resource, u32 mesh_name) const {
    return find_unit_resource_mesh(unit_resource, mesh_name);
}

u32 WorldOwners::render_handle(u64 owner) const {
    const Unit* unit = korvalin::owner_unit(owner);
    // Callers have to test for 0xFFFFFFFF before using the result as a handle. A graph whose own
    // render_handle is -1 converts to the same value.
    return unit ? u32(unit->graph().render_handle) : 0xFFFFFFFFu;
}

LuaEnvironment* WorldOwners::environment() const {
    return world_->services().environment;
}

LuaReferenceTable* WorldOwners::level_state(u64 level) const {
    Level* found = owner_level(level);
    // This points at a member of the Level, so it is good only as long as that level lives.
    return found ? &found->flow_state : nullptr;
}

namespace {

// An actor or mover reference read from an event record, resolved with its unit.
template <class Reference, auto resolve> FlowPhysicsObject resolve_physics(const void* bytes) {
    Reference reference;
    // Copied out byte by byte because the record need not align these bytes for a Reference.
    std::memcpy(&reference, bytes, sizeof reference);
    auto* record = resolve(reference);
    Unit* owner = record ? owner_unit(record->owner) : nullptr;
    // A record can be found while its owner word names no live unit. The object then comes back
    // with an invalid unit reference, so the two have to be tested separately.
    return {record, owner ? owner->reference_handle() : UnitReference::invalid()};
}

} // namespace

FlowPhysicsObject WorldOwners::resolve_actor(const void* reference) const {
    return resolve_physics<ActorReference, resolve_actor_reference>(reference);
}

FlowPhysicsObject WorldOwners::resolve_mover(const void* reference) const {
    return resolve_physics<MoverReference, resolve_mover_reference>(reference);
}

} // namespace korvalin
