/*
 * Decides whether a shape may be made from a geometry, by testing just the union member that its
 * type tag selects.
 */
#include "platform/physx/geometry.h"

#include "platform/physx/bullet_math.h"

namespace korvalin::physx {

namespace {

// Infinity would pass a plain comparison with zero, hence the finite test.
bool positive(float value) {
    return std::isfinite(value) && value > 0.0f;
}

// The rotation is compared exactly, so even the negated identity (w = -1), which turns nothing, is
// refused.
bool valid_scale(const MeshScale& scale) {
    const Quat& r = scale.rotation;
    return positive(scale.scale.x) && positive(scale.scale.y) && positive(scale.scale.z) &&
           r.x == 0.0f && r.y == 0.0f && r.z == 0.0f && r.w == 1.0f;
}

} // namespace

bool Geometry::is_valid() const {
    switch (type_) {
    case GeometryType::sphere:
        return positive(sphere_.radius);
    case GeometryType::box:
        return positive(box_.half_extents.x) && positive(box_.half_extents.y) &&
               positive(box_.half_extents.z);
    case GeometryType::capsule:
        return positive(capsule_.radius) && std::isfinite(capsule_.half_height) &&
               capsule_.half_height >= 0.0f;
    case GeometryType::plane:
        return true;
    case GeometryType::convex_mesh:
        return convex_.mesh && valid_scale(convex_.scale);
    case GeometryType::triangle_mesh:
        return triangles_.mesh && valid_scale(triangles_.scale);
    case GeometryType::height_field:
        return field_.field && positive(field_.height_scale) && positive(field_.row_scale) &&
               positive(field_.column_scale);
    }
    // Reached only when the tag holds no listed kind, as each case above returns.
    return false;
}

} // namespace korvalin::physx
