// PhysicsSdk: the one process-wide physics object; it starts the simulation library with its
// worker threads and makes the physics worlds of the game's worlds.
//
// Built by the application during start-up from the "physx" settings and destroyed at shutdown
// after every world is gone; main thread only. Nothing is reported: a physics library that
// cannot start leaves the worlds without physics.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Four 32-bit values, as the settings block "physx" gives them; only the dispatcher threads are
// used.
struct PhysxSettings {
    i32 cpu_dispatcher_threads = 2;
    i32 spu_dispatcher_spus = 5;
    u32 gpu_acceleration = 0;
    f32 apex_cloth_lod_unit_cost = 0.0001f;
};

// Stands in until physics is built: an object that exists and starts nothing.
class PhysicsSdk {
public:
    explicit PhysicsSdk(const PhysxSettings& settings);
    ~PhysicsSdk();
    PhysicsSdk(const PhysicsSdk&) = delete;
    PhysicsSdk& operator=(const PhysicsSdk&) = delete;
};

} // namespace korvalin
