// The two kits that run on a physics object: the extensions (joints, rigid-body helpers and the
// default CPU dispatcher) and the vehicle kit, which simulates vehicles in the frame its basis
// vectors give.
//
// Start each once after the physics object is made and close it before the physics object is
// released; main thread. The extensions hold a reference on the foundation while they run
// (foundation.h). Failure: starting twice or closing what was not started is an invalid operation
// (reported, nothing changes); starting returns false then.
#pragma once

#include "platform/physx/types.h"

namespace korvalin::physx {

class Physics;

bool init_extensions(Physics& physics);
void close_extensions();

bool init_vehicle_sdk(Physics& physics);
void close_vehicle_sdk();
// The vehicle kit's up and forward directions.
void vehicle_set_basis_vectors(const Vec3& up, const Vec3& forward);
Vec3 vehicle_up_vector();
Vec3 vehicle_forward_vector();

} // namespace korvalin::physx
