/*
 * Holds the one installed wind evaluator and estimates a shape's drag from simple geometry,
 * without regard to the wind's direction.
 */
#include "physics/wind.h"

#include "platform/physx/convex_mesh.h"
#include "platform/physx/shape.h"

namespace korvalin {

namespace {

// Shared by all worlds; null until an install.
VectorFieldEvaluator installed_evaluator = nullptr;

constexpr f32 pi = 3.14159265358979f;

// A box of sides a, b and c shows a third of its three faces' areas on average.
ShapeDrag box_drag(f32 a, f32 b, f32 c, f32 drag_coefficient) {
    // Sides 2, 4 and 6 give an area of 44 / 3, about 14.67, and a height of 12 / 6 = 2, half the
    // mean side.
    return {((c + b) * a + c * b) / 3.0f, (a + b + c) / 6.0f, drag_coefficient};
}

} // namespace

void set_wind_field_evaluator(VectorFieldEvaluator evaluator) {
    installed_evaluator = evaluator;
}

VectorFieldEvaluator wind_field_evaluator() {
    return installed_evaluator;
}

ShapeDrag shape_drag(const physx::Shape& shape) {
    const physx::Geometry& geometry = shape.geometry();
    switch (geometry.type()) {
    case physx::GeometryType::sphere: {
        f32 r = geometry.sphere().radius;
        return {pi * r * r, r, 0.47f};
    }
    case physx::GeometryType::capsule: {
        f32 r = geometry.capsule().radius;
        f32 h = geometry.capsule().half_height;
        // A side view: a circle plus a 2r by 2h rectangle. Radius 1 and half height 2 give about
        // 11.14, with height 3.
        return {pi * r * r + 2.0f * r * 2.0f * h, h + r, 0.47f};
    }
    case physx::GeometryType::box: {
        const physx::Vec3& e = geometry.box().half_extents;
        // Half extents are doubled because box_drag takes full sides.
        return box_drag(2.0f * e.x, 2.0f * e.y, 2.0f * e.z, 1.0f);
    }
    case physx::GeometryType::convex_mesh: {
        // The mesh's own bounds, unscaled.
        const physx::Bounds3& bounds = geometry.convex_mesh().mesh->local_bounds();
        return box_drag(bounds.maximum.x - bounds.minimum.x, bounds.maximum.y - bounds.minimum.y,
                        bounds.maximum.z - bounds.minimum.z, 0.8f);
    }
    // Zero area marks shapes that offer no drag.
    default:
        return {0.0f, 0.0f, 0.0f};
    }
}

} // namespace korvalin
