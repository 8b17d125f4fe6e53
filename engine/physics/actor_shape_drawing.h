// Debug drawing of physics shapes as line segments: one shape by its geometry, the shapes of one
// actor, and the bodies of every vehicle. Lines is a LineObject, or anything with its adders
// (add_line, add_sphere, add_box, add_capsule); spheres, boxes and capsules go through the adders,
// mesh and height-field outlines as single lines.
//
// Called on the main thread by the world's debug drawing, after the step has been fetched. The
// debug draw pose is the world's; only height fields read it, as the observer's position, and an
// observer that is not finite draws no height field. Out of temporary memory, an actor draws
// nothing. Nothing is owned; nothing else fails.
#pragma once

#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/pose_conversions.h"
#include "physics/shape_pose.h"
#include "physics/vehicle.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/height_field.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/shape.h"
#include "platform/physx/triangle_mesh.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

inline constexpr u32 vehicle_shape_colour = 0xFF00FF00;
// A vehicle's body has at most this many shapes (creation refuses more); drawing reads no more.
inline constexpr u32 drawn_vehicle_shapes = 22;
// Height fields are drawn as a grid of about this many cells per axis over the whole field, and
// cell by cell this many samples around the observer.
inline constexpr i64 height_field_coarse_cells = 32;
inline constexpr i64 height_field_window = 200;

namespace shape_drawing {

// Scale along the axes of rotation, then pose: row vectors, so the scale applies first.
inline Matrix4x4 scaled_pose(const Matrix4x4& pose, const physx::MeshScale& scale) {
    Quaternion q{scale.rotation.x, scale.rotation.y, scale.rotation.z, scale.rotation.w};
    Matrix4x4 into = math::rotation_matrix(q, {0, 0, 0});
    Matrix4x4 out_of = into;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out_of.m[r][c] = into.m[c][r];
    Matrix4x4 stretch = Matrix4x4::identity();
    stretch.m[0][0] = scale.scale.x;
    stretch.m[1][1] = scale.scale.y;
    stretch.m[2][2] = scale.scale.z;
    return math::multiply(math::multiply(math::multiply(out_of, stretch), into), pose);
}

// The closed outline of count indices: each vertex joined to the next, the last to the first.
template <class Lines, class Index>
void draw_outline(Lines& lines, u32 colour, const Matrix4x4& m, const physx::Vec3* vertices,
                  const Index* indices, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const physx::Vec3& a = vertices[indices[i]];
        const physx::Vec3& b = vertices[indices[(i + 1) % count]];
        lines.add_line(colour, math::transform_point(m, from_px(a)),
                       math::transform_point(m, from_px(b)));
    }
}

template <class Lines>
void draw_convex_mesh(Lines& lines, u32 colour, const Matrix4x4& pose,
                      const physx::ConvexMeshGeometry& geometry) {
    const physx::ConvexMesh& mesh = *geometry.mesh;
    Matrix4x4 m = scaled_pose(pose, geometry.scale);
    for (u32 i = 0; i < mesh.nb_polygons(); ++i) {
        physx::HullPolygon polygon;
        if (mesh.polygon_data(i, polygon))
            draw_outline(lines, colour, m, mesh.vertices(),
                         mesh.index_buffer() + polygon.index_base, polygon.nb_verts);
    }
}

template <class Lines>
void draw_triangle_mesh(Lines& lines, u32 colour, const Matrix4x4& pose,
                        const physx::TriangleMeshGeometry& geometry) {
    const physx::TriangleMesh& mesh = *geometry.mesh;
    Matrix4x4 m = scaled_pose(pose, geometry.scale);
    for (u32 i = 0; i < mesh.nb_triangles(); ++i) {
        if (mesh.has_16bit_indices())
            draw_outline(lines, colour, m, mesh.vertices(),
                         static_cast<const u16*>(mesh.triangles()) + 3 * i, 3);
        else
            draw_outline(lines, colour, m, mesh.vertices(),
                         static_cast<const u32*>(mesh.triangles()) + 3 * i, 3);
    }
}

// One pass of height-field triangles from start to end on both axes in steps of step samples.
template <class Lines>
void draw_height_field_pass(Lines& lines, u32 colour, const Matrix4x4& m,
                            const physx::HeightField& field, const i64 start[2], const i64 end[2],
                            const i64 step[2]) {
    auto point = [&](i64 r, i64 c) {
        return math::transform_point(m, {f32(r), field.height(f32(r), f32(c)), f32(c)});
    };
    for (i64 r = start[0]; r < end[0] - step[0]; r += step[0]) {
        for (i64 c = start[1]; c < end[1] - step[1]; c += step[1]) {
            Vector3 a = point(r, c);
            Vector3 b = point(r + step[0], c);
            Vector3 d = point(r, c + step[1]);
            lines.add_line(colour, a, b);
            lines.add_line(colour, b, d);
            lines.add_line(colour, d, a);
        }
    }
}

inline bool finite_coordinate(f32 value) {
    return std::fabs(value) < 3.4028235e38f; // false for NaN too
}

template <class Lines>
void draw_height_field(Lines& lines, u32 colour, const Matrix4x4& pose,
                       const physx::HeightFieldGeometry& geometry,
                       const Matrix4x4& debug_draw_pose) {
    const physx::HeightField& field = *geometry.field;
    Matrix4x4 scale = Matrix4x4::identity();
    scale.m[0][0] = geometry.row_scale;
    scale.m[1][1] = geometry.height_scale;
    scale.m[2][2] = geometry.column_scale;
    Matrix4x4 m = math::multiply(scale, pose);
    Vector3 observer = math::transform_point(Matrix4x4::inverse(m), math::row(debug_draw_pose, 3));
    if (!finite_coordinate(observer.x) || !finite_coordinate(observer.y) ||
        !finite_coordinate(observer.z))
        return;
    const i64 counts[2] = {field.nb_rows(), field.nb_columns()};
    const f32 seen[2] = {observer.x, observer.z};
    i64 start[2], end[2], step[2];
    // The whole field coarsely; a field of fewer samples than cells still steps one at a time.
    for (int axis = 0; axis < 2; ++axis) {
        start[axis] = 0;
        end[axis] = counts[axis] - 1;
        step[axis] = std::max<i64>(counts[axis] / height_field_coarse_cells, 1);
    }
    draw_height_field_pass(lines, colour, m, field, start, end, step);
    // Every cell near the observer, the window clamped to the field.
    for (int axis = 0; axis < 2; ++axis) {
        i64 last = counts[axis] - 1;
        i64 at = i64(std::clamp(std::floor(seen[axis]), 0.0f, f32(std::max<i64>(last, 0))));
        start[axis] = std::clamp<i64>(at - height_field_window, 0, std::max<i64>(last, 0));
        end[axis] = std::clamp<i64>(at + height_field_window, 0, std::max<i64>(last, 0));
        step[axis] = 1;
    }
    draw_height_field_pass(lines, colour, m, field, start, end, step);
}

} // namespace shape_drawing

// One shape at its world pose; a plane draws nothing.
template <class Lines>
void draw_shape(const physx::Shape& shape, u32 colour, Lines& lines,
                const Matrix4x4& debug_draw_pose) {
    Matrix4x4 pose = matrix4x4_from_px_transform(shape_global_pose(shape));
    const physx::Geometry& geometry = shape.geometry();
    switch (geometry.type()) {
    case physx::GeometryType::sphere:
        lines.add_sphere(colour, math::row(pose, 3), geometry.sphere().radius, 40, 4);
        break;
    case physx::GeometryType::plane:
        break;
    case physx::GeometryType::capsule: {
        // The capsule's axis is the shape's local x.
        f32 h = geometry.capsule().half_height;
        lines.add_capsule(colour, math::transform_point(pose, {h, 0, 0}),
                          math::transform_point(pose, {-h, 0, 0}), geometry.capsule().radius, 40, 8,
                          20);
        break;
    }
    case physx::GeometryType::box:
        lines.add_box(colour, pose, from_px(geometry.box().half_extents));
        break;
    case physx::GeometryType::convex_mesh:
        shape_drawing::draw_convex_mesh(lines, colour, pose, geometry.convex_mesh());
        break;
    case physx::GeometryType::triangle_mesh:
        shape_drawing::draw_triangle_mesh(lines, colour, pose, geometry.triangle_mesh());
        break;
    case physx::GeometryType::height_field:
        shape_drawing::draw_height_field(lines, colour, pose, geometry.height_field(),
                                         debug_draw_pose);
        break;
    }
}

// Without height_fields, an actor's height-field shapes are left out.
template <class Lines>
void draw_actor_shapes(const physx::RigidActor& actor, u32 colour, Lines& lines,
                       const Matrix4x4& debug_draw_pose, bool height_fields = true) {
    u32 count = actor.nb_shapes();
    if (count == 0)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    auto** shapes = static_cast<physx::Shape**>(
        temp.allocate(count * sizeof(physx::Shape*), alignof(physx::Shape*)).pointer);
    if (!shapes)
        return;
    count = actor.get_shapes(shapes, count);
    for (u32 i = 0; i < count; ++i)
        if (height_fields || shapes[i]->geometry().type() != physx::GeometryType::height_field)
            draw_shape(*shapes[i], colour, lines, debug_draw_pose);
}

// Every registered vehicle's body, in the order the vehicles were made.
template <class Lines> void draw_vehicle_actors(Lines& lines, const Matrix4x4& debug_draw_pose) {
    const Array<VehicleDrive*>* drives = vehicle_drives();
    if (!drives)
        return;
    for (const VehicleDrive* drive : *drives) {
        if (!drive->body)
            continue;
        physx::Shape* shapes[drawn_vehicle_shapes];
        u32 count = drive->body->get_shapes(shapes, drawn_vehicle_shapes);
        for (u32 i = 0; i < count; ++i)
            draw_shape(*shapes[i], vehicle_shape_colour, lines, debug_draw_pose);
    }
}

} // namespace korvalin
