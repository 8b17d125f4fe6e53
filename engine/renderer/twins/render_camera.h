// RenderCamera: the render-side twin of a camera: its projection settings and the node that
// places it, turned into view, projection and six frustum planes when a viewport is rendered with
// it. Camera space has x right, y forward (the viewing direction) and z up; matrices are used
// with row vectors (row 3 the translation); clip depth runs from 0 at the near plane to 1.
//
// Made by the game side in the render world's allocator (or free-standing, on any thread's stack,
// for shadow views and the script queries), deleted by the render world; a twin is used on the
// render thread only after construction. Nothing fails: degenerate projections (equal ranges, a
// zero field of view) give infinite elements, which reach the planes unchanged.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/core/render_object.h"
#include "renderer/twins/camera_messages.h"

namespace korvalin {

class RenderSceneGraph;
struct CameraShaderView;

// Inside when dot(normal, p) >= distance.
struct FrustumPlane {
    Vector3 normal;
    alignas(16) f32 normal4[4]; // the normal with w = 0, for 4-wide dot products
    f32 distance;
};

// Near, far, left, right, bottom, top, normalised.
void planes_from_view_projection(const Matrix4x4& m, FrustumPlane planes[6]);
// False when the sphere lies wholly outside one plane; touching counts as inside.
bool frustum_sphere_test(const FrustumPlane planes[6], const Vector3& centre, f32 radius);
// The same answer with 4-wide dot products over the planes' normal4 copies, the side planes
// first: most culled spheres lie beside the view, not before or past it.
bool frustum_sphere_test_simd(const FrustumPlane planes[6], const Vector3& centre, f32 radius);
// False when the cone (apex, unit axis, length, radius at its end) lies wholly outside a plane.
bool frustum_cone_test(const FrustumPlane planes[6], const Vector3& apex, const Vector3& axis,
                       f32 length, f32 end_radius);

class RenderCamera final : public RenderObject {
public:
    static constexpr u32 no_node = 0xFFFFFFFFu;

    // A twin placed by a node of a scene graph (handle).
    RenderCamera(const CameraProjection& projection, u32 scene_graph, u32 node);
    // A free-standing camera at a pose.
    RenderCamera(const CameraProjection& projection, const Matrix4x4& pose);

    // The kinds of camera_messages.h: a new projection, a new post-projection transform.
    void handle_message(u32 kind, const void* payload) override;
    // Aspect -1 takes width / height.
    void update_view_projection(f32 width, f32 height, f32 aspect);
    void build_orthographic_projection(f32 aspect);
    // What the shader bindings read of the camera: its matrices and ranges as they are now.
    CameraShaderView shader_view() const;

    u32 node;
    u32 scene_graph; // handle
    RenderSceneGraph* graph = nullptr;
    CameraProjection projection;
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 projection_matrix = Matrix4x4::identity(); // post-projection included
    Matrix4x4 world_pose = Matrix4x4::identity();
    Matrix4x4 previous_view = Matrix4x4::identity();
    Matrix4x4 previous_projection = Matrix4x4::identity();
    FrustumPlane frustum[6] = {};
    f32 aspect = 1.0f;
    f32 width = 0.0f;
    f32 height = 0.0f;
    Matrix4x4 post_projection = Matrix4x4::identity();
};

} // namespace korvalin
