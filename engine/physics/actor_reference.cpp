/*
 * Makes and resolves serial-checked actor references; an actor gets its serial with its first
 * reference.
 */
#include "physics/actor_reference.h"

namespace korvalin {

ActorReference make_actor_reference(ActorPool& pool, Actor* actor) {
    if (!actor)
        return {nullptr, -1};
    if (actor->serial == -1)
        actor->serial = pool.take_serial();
    return {actor, actor->serial};
}

// May read a freed record, which works while the pool keeps its blocks.
Actor* resolve_actor_reference(const ActorReference& reference) {
    Actor* actor = reference.actor;
    return actor && actor->serial == reference.serial ? actor : nullptr;
}

} // namespace korvalin
