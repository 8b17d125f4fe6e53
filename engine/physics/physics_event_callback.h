// PhysicsEventCallback: what the scene reports during a fetch (wakes, sleeps, contacts,
// triggers), turned into records of its world's event stream.
//
// Made by their physics world from its allocator; called on the main thread during the fetch.
#pragma once

#include "foundation/types.h"
#include "platform/physx/scene.h"

namespace korvalin {

class PhysicsWorld;

// Stands in until physics events are built: reports are received and dropped.
class PhysicsEventCallback final : public physx::SimulationEventCallback {
public:
    explicit PhysicsEventCallback(PhysicsWorld& world) : world(&world) {}
    void on_wake(physx::RigidActor**, u32) override {}
    void on_sleep(physx::RigidActor**, u32) override {}

    PhysicsWorld* world;
};

} // namespace korvalin
