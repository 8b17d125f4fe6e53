#include "physics/physics_sdk.h"

#include "foundation/seam_trace.h"

namespace korvalin {

PhysicsSdk::PhysicsSdk(const PhysxSettings&) {
    seam_trace("PhysicsSdk::PhysicsSdk");
}

PhysicsSdk::~PhysicsSdk() {
    seam_trace("PhysicsSdk::~PhysicsSdk");
}

} // namespace korvalin
