/*
 * Keeps the started state of the extensions and the vehicle kit, one pointer each with null
 * meaning closed, plus the vehicle basis vectors. The two kits start and close independently of
 * each other. The state is global and has no lock.
 */
#include "platform/physx/extensions.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/physics.h"

#include <btBulletDynamicsCommon.h>

namespace korvalin::physx {

namespace {

Physics* extensions_physics = nullptr;
Physics* vehicle_physics = nullptr;
Vec3 vehicle_up{0.0f, 1.0f, 0.0f};
Vec3 vehicle_forward{0.0f, 0.0f, 1.0f};

} // namespace

Vec3 rigid_body_get_velocity_at_pos(const RigidDynamic& body, const Vec3& position) {
    Vec3 linear = body.linear_velocity();
    Vec3 angular = body.angular_velocity();
    btVector3 centre = body.bullet_body()->getCenterOfMassPosition();
    // The arm starts at the centre of mass, not the actor's origin. With the centre at the origin,
    // a spin of (0, 0, 2) adds (0, 2, 0) at position (1, 0, 0).
    btVector3 arm = to_bullet(position) - centre;
    return from_bullet(to_bullet(linear) + to_bullet(angular).cross(arm));
}

bool init_extensions(Physics& physics) {
    if (extensions_physics) {
        report_error(error_invalid_operation, "init_extensions: already started");
        return false;
    }
    extensions_physics = &physics;
    physics.foundation().add_reference();
    return true;
}

void close_extensions() {
    if (!extensions_physics) {
        report_error(error_invalid_operation, "close_extensions: not started");
        return;
    }
    // The foundation is reached through the physics object, which must therefore still be alive
    // here, and the pointer is cleared last.
    extensions_physics->foundation().remove_reference();
    extensions_physics = nullptr;
}

bool init_vehicle_sdk(Physics& physics) {
    if (vehicle_physics) {
        report_error(error_invalid_operation, "init_vehicle_sdk: already started");
        return false;
    }
    // Unlike the extensions, this takes no foundation reference.
    vehicle_physics = &physics;
    return true;
}

void close_vehicle_sdk() {
    if (!vehicle_physics) {
        report_error(error_invalid_operation, "close_vehicle_sdk: not started");
        return;
    }
    vehicle_physics = nullptr;
    // Back to the defaults, so a later start does not inherit the old basis.
    vehicle_up = {0.0f, 1.0f, 0.0f};
    vehicle_forward = {0.0f, 0.0f, 1.0f};
}

void vehicle_set_basis_vectors(const Vec3& up, const Vec3& forward) {
    // Stored as given, neither normalised nor checked for being perpendicular.
    vehicle_up = up;
    vehicle_forward = forward;
}

Vec3 vehicle_up_vector() {
    return vehicle_up;
}

Vec3 vehicle_forward_vector() {
    return vehicle_forward;
}

} // namespace korvalin::physx
