// The two kits that run on a physics object: the extensions (joints, rigid-body helpers and the
// default CPU dispatcher) and the vehicle kit, which simulates vehicles in the frame its basis
// vectors give.
//
// Start each once after the physics object is made and close it before the physics object is
// released; main thread. The extensions hold a reference on the foundation while they run
// (foundation.h). Failure: starting twice or closing what was not started is an invalid operation
// (reported, nothing changes); starting returns false then.
//
// The rigid-body helpers work on one body on the main thread, while no step of its scene runs.
#pragma once

#include "platform/physx/rigid_actor.h"

namespace korvalin::physx {

class Physics;

// Mass, centre of mass and principal inertia of a body from the volumes of its simulation shapes
// (spheres, boxes, capsules and convex meshes; the others have none) at one density, or scaled to
// one mass. The centre-of-mass pose is set with the principal axes. False, with the body as it
// was, when no simulation shape has a volume (set_mass still sets the mass then) or the value is
// not a finite positive number.
bool rigid_body_update_mass_and_inertia(RigidDynamic& body, float density);
bool rigid_body_set_mass_and_update_inertia(RigidDynamic& body, float mass);

// A force (or impulse, by mode) at a world position: at the centre of mass, with the torque of
// its lever arm.
void rigid_body_add_force_at_pos(RigidDynamic& body, const Vec3& force, const Vec3& position,
                                 ForceMode mode = ForceMode::force, bool wake = true);

// The world velocity of the body's point at a world position: its linear velocity plus its
// angular velocity crossed with the lever arm from the centre of mass.
Vec3 rigid_body_get_velocity_at_pos(const RigidDynamic& body, const Vec3& position);

bool init_extensions(Physics& physics);
void close_extensions();

bool init_vehicle_sdk(Physics& physics);
void close_vehicle_sdk();
// The vehicle kit's up and forward directions.
void vehicle_set_basis_vectors(const Vec3& up, const Vec3& forward);
Vec3 vehicle_up_vector();
Vec3 vehicle_forward_vector();

} // namespace korvalin::physx
