// The per-substep update of a scene's vehicles: drive inputs, wheel raycasts and suspension,
// before the scene simulates the substep.
//
// Called by PhysicsWorld::update on the main thread, between steps.
#pragma once

#include "foundation/types.h"

namespace korvalin {

namespace physx {
class Scene;
}

void update_vehicles(f32 dt, physx::Scene* scene);

} // namespace korvalin
