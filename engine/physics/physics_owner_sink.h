// PhysicsOwnerSink: what a PhysicsWorld asks the World that made it about the owners of its
// records. Actors, movers and vehicles carry the owner word the World gave them at creation; only
// the World reads it, through this sink, which each World installs on its own PhysicsWorld
// (PhysicsWorld::set_owner_sink). Two worlds never share one, so a record is always asked about
// in the World that made it.
//
// Ownership: the World's; it outlives its PhysicsWorld's use of it. Main thread only. Failure:
// an owner word that names nothing live answers as if there were no owner.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

class PhysicsWorld;
struct UnitPhysicsInstance;

enum class UnitActorLookup {
    found,
    no_actor,     // the unit is this world's but has no actor of that name
    other_world,  // the unit lives in another world, or not at all
};

class PhysicsOwnerSink {
public:
    virtual ~PhysicsOwnerSink() = default;
    // The script reference of the live unit the owner word names; UnitReference::invalid() for a
    // level's records, spawned bodies and units that are gone.
    virtual u32 owner_unit(u64 owner) const = 0;
    // The IdHash64 of the resource the owner was made from; 0 when it has none.
    virtual u64 owner_resource_name(u64 owner) const = 0;
    // For the unit of this world with that script reference, its physics instance and the index
    // of the named actor among the actors of its physics data.
    virtual UnitActorLookup find_unit_actor(u32 unit_reference, u32 actor_name,
                                            UnitPhysicsInstance*& instance,
                                            u32& data_actor) const = 0;
};

// The unit the owner word names, as the world's sink answers; UnitReference::invalid() without a
// sink or an owner.
u32 owner_unit(const PhysicsWorld& world, u64 owner);
// Pushes the owner's unit as scripts see units (an odd light userdata); false, pushing nothing,
// when no live unit owns the record.
bool push_owner_unit(lua_State* L, const PhysicsWorld& world, u64 owner);

} // namespace korvalin
