// PhysicsEventCallback: what the scene reports during a fetch (joint breaks, wakes, sleeps,
// contacts, triggers), turned into records of its world's event stream (physics_events.h), its
// joint records' flags and its list of awake dynamic actors.
//
// Only actors that asked for an event write records: a contact pair writes when either actor has
// the event's id, a trigger record when the trigger actor has it. Wake records go out for every
// woken dynamic, non-kinematic actor; sleeps only leave the list. Reports whose shapes or actors
// were deleted, or whose actors left the scene, are skipped.
//
// Made by its physics world from the world's allocator; called on the main thread during the
// fetch. It writes only the world's stream, its dynamic actor list, its joint records and the
// actors' serials. No event is written for a joint that breaks.
#pragma once

#include "foundation/types.h"
#include "platform/physx/simulation_events.h"

namespace korvalin {

class Actor;
class PhysxWorld;

class PhysicsEventCallback final : public physx::SimulationEventCallback {
public:
    explicit PhysicsEventCallback(PhysxWorld& world) : world(&world) {}
    // The records of the world's joints that broke take their broken flag.
    void on_constraint_break(physx::ConstraintInfo* constraints, u32 count) override;
    void on_wake(physx::RigidActor** actors, u32 count) override;
    void on_sleep(physx::RigidActor** actors, u32 count) override;
    void on_contact(const physx::ContactPairHeader& header, const physx::ContactPair* pairs,
                    u32 count) override;
    void on_trigger(physx::TriggerPair* pairs, u32 count) override;

    PhysxWorld* world;

private:
    void post_trigger(Actor* trigger, Actor* other, physx::PairFlags status);
};

} // namespace korvalin
