// The per-substep update of a scene's vehicles: input smoothing, suspension rays through the
// scene's query and the drive model, with gravity (0, 0, -9.82) whatever the world's,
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
