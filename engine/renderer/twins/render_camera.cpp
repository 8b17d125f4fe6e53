/*
 * Turns a camera's projection settings and pose into view and projection matrices and six
 * world-space planes, and tests spheres and cones against such planes. Messages just replace
 * stored settings; update_view_projection picks up the node's pose, rebuilds the matrices and
 * derives the planes from their product. It has to run before the frustum or shader_view is read,
 * as both reflect its last call.
 */
#include "renderer/twins/render_camera.h"

#include "renderer/core/shader_matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/camera_shader_bindings.h"
#include "renderer/twins/render_scene_graph.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

} // namespace

void planes_from_view_projection(const Matrix4x4& m, FrustumPlane planes[6]) {
    auto column = [&](u32 j) { return Vector3{m.m[0][j], m.m[1][j], m.m[2][j]}; };
    auto sum = [](const Vector3& a, const Vector3& b, f32 sign) {
        return Vector3{a.x + sign * b.x, a.y + sign * b.y, a.z + sign * b.z};
    };
    // With row vectors, clip coordinate j of p is dot(column j, p) + m[3][j]. Inside means 0 <= z
    // <= w, -w <= x <= w and -w <= y <= w. Left, for example: x + w >= 0 becomes dot(c0 + c3, p)
    // >= -(e0 + e3).
    const Vector3 c0 = column(0), c1 = column(1), c2 = column(2), c3 = column(3);
    const f32 e0 = m.m[3][0], e1 = m.m[3][1], e2 = m.m[3][2], e3 = m.m[3][3];
    const Vector3 normals[6] = {
        c2, sum(c3, c2, -1), sum(c0, c3, 1), sum(c3, c0, -1), sum(c1, c3, 1), sum(c3, c1, -1)};
    const f32 distances[6] = {-e2, -(e3 - e2), -(e0 + e3), -(e3 - e0), -(e1 + e3), -(e3 - e1)};
    for (u32 i = 0; i < 6; ++i) {
        f32 length = std::sqrt(dot(normals[i], normals[i]));
        // The distance is scaled with the normal so that it compares with a radius in world units.
        // A zero-length normal gives k = 0 instead of a division by zero.
        f32 k = length > 0.0f ? 1.0f / length : 0.0f;
        FrustumPlane& plane = planes[i];
        plane.normal = {normals[i].x * k, normals[i].y * k, normals[i].z * k};
        plane.normal4[0] = plane.normal.x;
        plane.normal4[1] = plane.normal.y;
        plane.normal4[2] = plane.normal.z;
        plane.normal4[3] = 0.0f;
        plane.distance = distances[i] * k;
    }
}

bool frustum_sphere_test(const FrustumPlane planes[6], const Vector3& centre, f32 radius) {
    for (u32 i = 0; i < 6; ++i) {
        // The right side is how far the centre lies outside: normal (1, 0, 0), distance 2 and
        // centre x = -1 give 3, so radius 2 is rejected and radius 3 passes.
        if (radius < planes[i].distance - dot(planes[i].normal, centre))
            return false;
    }
    return true;
}

bool frustum_sphere_test_simd(const FrustumPlane planes[6], const Vector3& centre, f32 radius) {
    using f32x4 = f32 __attribute__((vector_size(16)));
    const f32x4 point = {centre.x, centre.y, centre.z, 0.0f};
    // Left, right, bottom, top, near, far.
    static constexpr u32 order[6] = {2, 3, 4, 5, 0, 1};
    for (u32 i : order) {
        f32x4 normal;
        std::memcpy(&normal, planes[i].normal4, sizeof normal);
        f32x4 product = normal * point;
        // Summed in the scalar test's order, so the two agree to the bit.
        f32 dot4 = ((product[0] + product[1]) + product[2]) + product[3];
        if (radius < planes[i].distance - dot4)
            return false;
    }
    return true;
}

bool frustum_cone_test(const FrustumPlane planes[6], const Vector3& apex, const Vector3& axis,
                       f32 length, f32 end_radius) {
    for (u32 i = 0; i < 6; ++i) {
        const FrustumPlane& plane = planes[i];
        if (plane.distance - dot(plane.normal, apex) <= 0.0f)
            continue;
        // For a unit axis this is the normal less its part along the axis, so it leads from the
        // axis towards the plane's inner side. Axis x and normal z give z.
        Vector3 side = cross(cross(axis, plane.normal), axis);
        Vector3 nearest{apex.x + axis.x * length + side.x * end_radius,
                        apex.y + axis.y * length + side.y * end_radius,
                        apex.z + axis.z * length + side.z * end_radius};
        if (plane.distance - dot(plane.normal, nearest) > 0.0f)
            return false;
    }
    return true;
}

RenderCamera::RenderCamera(const CameraProjection& projection, u32 scene_graph, u32 node)
    : RenderObject(render_type_camera), node(node), scene_graph(scene_graph),
      projection(projection) {}

RenderCamera::RenderCamera(const CameraProjection& projection, const Matrix4x4& pose)
    : RenderObject(render_type_camera), node(no_node), scene_graph(0xFFFFFFFFu),
      projection(projection), world_pose(pose) {}

void RenderCamera::handle_message(u32 kind, const void* payload) {
    const auto* bytes = static_cast<const u8*>(payload);
    if (kind == camera_set_projection)
        projection = reflection_body<CameraProjection>(bytes);
    else if (kind == camera_set_post_projection)
        post_projection = reflection_body<CameraSetPostProjection>(bytes).transform;
}

void RenderCamera::update_view_projection(f32 new_width, f32 new_height, f32 new_aspect) {
    // Saved before the rebuild below. A second call in one frame would replace the last frame's
    // matrices with this frame's own.
    previous_view = view;
    previous_projection = projection_matrix;
    width = new_width;
    height = new_height;
    aspect = new_aspect == -1.0f ? new_width / new_height : new_aspect;
    // Without a graph or a valid node the last pose stays, which a free-standing camera relies on.
    if (node != no_node && graph && node < graph->node_count())
        world_pose = graph->world(node);

    // The rigid inverse of the pose; its fourth column is carried over.
    const auto& p = world_pose.m;
    // Transposing inverts the 3x3 part while its rows are orthonormal; a scale in the pose would
    // not be undone.
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            view.m[r][c] = p[c][r];
        view.m[r][3] = p[r][3];
    }
    // An unrotated camera at (0, 5, 0) gets -5 in m[3][1], putting the world origin 5 behind it.
    for (u32 j = 0; j < 3; ++j)
        view.m[3][j] = -(p[3][0] * p[j][0] + p[3][1] * p[j][1] + p[3][2] * p[j][2]);
    view.m[3][3] = p[3][3];

    Matrix4x4 base{};
    if (projection.projection_type == 1) {
        f32 s = std::tan(projection.vertical_fov * 0.5f);
        // Row 1 feeds depth and w because y is forward. Near 1 and far 101 give q = 1.01: y = 1
        // yields (1.01 - 1.01) / 1 = 0, and y = 101 yields (102.01 - 1.01) / 101 = 1.
        f32 q = projection.far_range / (projection.far_range - projection.near_range);
        base.m[0][0] = 1.0f / (s * aspect);
        base.m[2][1] = 1.0f / s;
        base.m[1][2] = q;
        base.m[1][3] = 1.0f;
        base.m[3][2] = -projection.near_range * q;
        projection_matrix = base;
    } else {
        build_orthographic_projection(aspect);
    }
    // The post-projection goes in before the planes are taken, so culling follows it too.
    projection_matrix = multiply_matrices(projection_matrix, post_projection);
    planes_from_view_projection(multiply_matrices(view, projection_matrix), frustum);
}

void RenderCamera::build_orthographic_projection(f32 view_aspect) {
    const CameraProjection& o = projection;
    Matrix4x4 m{};
    f32 r = 1.0f / (o.far_range - o.near_range);
    m.m[0][0] = 2.0f / (o.x_max - o.x_min) / view_aspect;
    m.m[3][0] = -(o.x_max + o.x_min) / (o.x_max - o.x_min);
    // Maps z_min to z_max onto -1 to 1: for -1 and 3 the scale is 0.5 and the offset below -0.5,
    // so 3 gives 1 and -1 gives -1.
    m.m[2][1] = 2.0f / (o.z_max - o.z_min);
    m.m[3][1] = -(o.z_max + o.z_min) / (o.z_max - o.z_min);
    m.m[1][2] = r;
    m.m[3][2] = -o.near_range * r;
    m.m[3][3] = 1.0f;
    projection_matrix = m;
}

CameraShaderView RenderCamera::shader_view() const {
    return {.pose = world_pose,
            .view = view,
            .projection = projection_matrix,
            .previous_view = previous_view,
            .previous_projection = previous_projection,
            .near_range = projection.near_range,
            .far_range = projection.far_range};
}

} // namespace korvalin
