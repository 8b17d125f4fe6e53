// ActorReference: an Actor pointer with the serial the actor had when the reference was made. A
// record freed and reused gets a new serial, so an old reference then resolves to nothing.
//
// Main thread only. Stored in 16 bytes wherever event records embed one.
#pragma once

#include "physics/actor_pool.h"

namespace korvalin {

struct ActorReference {
    Actor* actor;
    i32 serial;
};
static_assert(sizeof(ActorReference) == 16);

// Copies field by field, so that the padding of a record zeroed beforehand stays zero.
inline void set_actor_reference(ActorReference& into, const ActorReference& from) {
    into.actor = from.actor;
    into.serial = from.serial;
}

// {null, -1} for a null actor; an actor without a serial takes the pool's next one first.
ActorReference make_actor_reference(ActorPool& pool, Actor* actor);
// The actor while it keeps the reference's serial; null once its record was freed or reused.
Actor* resolve_actor_reference(const ActorReference& reference);

} // namespace korvalin
