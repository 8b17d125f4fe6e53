#include "renderer/render_camera.h"
#include "renderer/render_object_manager.h"

#include "foundation/memory/memory_globals.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

// A camera at the origin looking along +y: 90 degrees, square, from 1 to 100.
struct LookingForward {
    LookingForward() { camera.update_view_projection(512, 512, -1); }
    RenderCamera camera{CameraProjection{1, 100, 1.5707963f, 0, 0, 0, 0, 1}, Matrix4x4::identity()};
};

// A point times view and projection, divided by w.
Vector3 to_clip(const RenderCamera& camera, const Vector3& p) {
    f32 in[4] = {p.x, p.y, p.z, 1}, out[4] = {};
    Matrix4x4 view_projection{};
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            for (u32 k = 0; k < 4; ++k)
                view_projection.m[r][c] += camera.view.m[r][k] * camera.projection_matrix.m[k][c];
    for (u32 c = 0; c < 4; ++c)
        for (u32 k = 0; k < 4; ++k)
            out[c] += in[k] * view_projection.m[k][c];
    return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

TEST(RenderCamera, ProjectsForwardWithDepthFromNearToFar) {
    LookingForward forward;
    RenderCamera& camera = forward.camera;
    EXPECT_EQ(camera.aspect, 1.0f);
    EXPECT_NEAR(to_clip(camera, {0, 1, 0}).z, 0.0f, 1e-5f);
    EXPECT_NEAR(to_clip(camera, {0, 100, 0}).z, 1.0f, 1e-5f);
    Vector3 corner = to_clip(camera, {10, 10, 10}); // on the edge of 90 degrees
    EXPECT_NEAR(corner.x, 1.0f, 1e-5f);
    EXPECT_NEAR(corner.y, 1.0f, 1e-5f);
}

TEST(RenderCamera, FrustumTestsRejectOnlyWhatLiesWhollyOutsideAPlane) {
    LookingForward forward;
    RenderCamera& camera = forward.camera;
    struct Sphere {
        Vector3 centre;
        f32 radius;
        bool inside;
    } spheres[] = {
        {{0, 10, 0}, 1, true},    {{0, -10, 0}, 1, false}, // behind
        {{0, -1, 0}, 2, true},                             // touches the near plane
        {{0, 200, 0}, 50, false},                          // past the far plane
        {{30, 10, 0}, 1, false},                           // to the right
        {{30, 10, 0}, 20, true},                           // crossing the right plane
    };
    for (const Sphere& s : spheres) {
        SCOPED_TRACE(s.centre.x + s.centre.y);
        EXPECT_EQ(frustum_sphere_test(camera.frustum, s.centre, s.radius), s.inside);
    }
    Vector3 up{0, 1, 0};
    EXPECT_FALSE(frustum_cone_test(camera.frustum, {0, -10, 0}, up, 5, 1));
    EXPECT_TRUE(frustum_cone_test(camera.frustum, {0, -10, 0}, up, 20, 1));
    EXPECT_TRUE(frustum_cone_test(camera.frustum, {0, 10, 0}, {1, 0, 0}, 1, 1)); // apex inside
}

TEST(RenderCamera, MessagesReplaceTheProjectionAndThePostProjection) {
    RenderObjectManager types(default_allocator());
    types.register_types();
    LookingForward forward;
    RenderCamera& camera = forward.camera;
    EXPECT_EQ(camera.type_id, u32(render_type_camera));
    struct {
        u32 head[2];
        CameraProjection projection;
    } projection{{3, 0}, {1, 100, 1.5707963f, -5, 5, -5, 5, 0}};
    camera.handle_message(0, &projection);
    camera.update_view_projection(512, 512, -1);
    EXPECT_NEAR(to_clip(camera, {5, 50, -5}).x, 1.0f, 1e-5f); // orthographic edge
    EXPECT_NEAR(to_clip(camera, {5, 50, -5}).y, -1.0f, 1e-5f);
    EXPECT_FALSE(frustum_sphere_test(camera.frustum, {8, 50, 0}, 1));
    camera.handle_message(9, &projection); // other kinds: nothing
    EXPECT_EQ(camera.projection.projection_type, 0);
}

} // namespace
} // namespace korvalin
