// WorldOwners: the owner words a World gives the records lower libraries keep for it (actors,
// movers and vehicles of its PhysicsWorld, sounds and sources of its SoundWorld and OrvellaWorld,
// effects of its particle world, the flow contexts and kept-values tables of its units and
// levels), and the sink through which those libraries ask it about them; for the render objects
// of its units (cameras, lights, LOD objects) it is also their way to the units' scene graphs.
// Each World makes one and installs it on its own lower worlds and in the flow state of each unit
// and level it makes, so a record is only ever asked about in the World that made it, whatever
// other worlds the process holds.
//
// Owner words: 0 for none; a unit's is its script reference with bit 63 set, so that the word of
// a unit that is gone (destroyed or killed) stops resolving when its reference's generation moves
// on; a level's is its address, which never has bit 63 set in a user-space process.
//
// Ownership: the World's, made before and destroyed after its lower worlds. Main thread only.
// Failure: a word that names nothing live answers as no owner.
#pragma once

#include "animation/animation_state_machine.h"
#include "particles/particle_world.h"
#include "physics/physics_owner_sink.h"
#include "render_objects/render_objects_world.h"
#include "script/flow/flow_world_access.h"
#include "sound/sound_world.h"

namespace korvalin {

struct BakedUnit;
class Level;
class Unit;
class World;

u64 unit_owner(const Unit& unit);
// Baked lighting's view of the unit.
BakedUnit baked_unit_of(const Unit& unit);
u64 level_owner(const Level& level);
// The live unit a word names; null for none, a level's word, or a unit that is gone.
Unit* owner_unit(u64 owner);
// The level a level's word names; null for any other word.
Level* owner_level(u64 owner);
// The script reference a unit's word carries, whether or not the unit still lives; invalid for
// any other word.
u32 owner_unit_reference(u64 owner);

class WorldOwners final : public PhysicsOwnerSink,
                          public SoundOwnerSink,
                          public ParticleUnitAccess,
                          public FlowWorldAccess,
                          public RenderObjectsWorld,
                          public AnimationStateActors {
public:
    explicit WorldOwners(World& world) : world_(&world) {}

    // The World a flow graph's owner state names, for the world's own flow nodes.
    World& world() const { return *world_; }

    u32 owner_unit(u64 owner) const override;
    u64 owner_resource_name(u64 owner) const override;
    // Only units of this World are found: another world's joints may be in its running step.
    UnitActorLookup find_unit_actor(u32 unit_reference, u32 actor_name,
                                    UnitPhysicsInstance*& instance, u32& data_actor) const override;

    u64 unit_owner(u32 unit_reference, const NodePoses*& poses) const override;
    bool owner_live(u64 owner) const override;

    const MeshData* find_mesh(const void* unit_resource, u32 mesh_name) const override;
    u32 render_handle(u64 owner) const override;

    LuaEnvironment* environment() const override;
    LuaReferenceTable* level_state(u64 level) const override;
    FlowPhysicsObject resolve_actor(const void* reference) const override;
    FlowPhysicsObject resolve_mover(const void* reference) const override;

    // The unit is woken in its own world, which may be another one.
    void wake_unit(u32 reference, u32 frames) override;
    void set_light_material(u32 reference, Light& light, u32 material) override;
    bool unit_scene_graph(u32 reference, NodePoses*& graph, i32& render_handle) override;
    bool dispatch_line_object(const void* world, LineObject& line_object) override;
    bool baked_unit(u32 reference, BakedUnit& out) const override;
    void baked_units(PodArray<BakedUnit>& out) const override;

    // A unit gone since asks nothing of physics.
    void create_state_actors(u64 owner, const ActorSet& set) override;
    void destroy_state_actors(u64 owner, const ActorSet& set) override;

private:
    World* world_;
};

} // namespace korvalin
