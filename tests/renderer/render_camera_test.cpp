#include "renderer/core/render_object_manager.h"
#include "renderer/twins/render_camera.h"

#include "foundation/memory/memory_globals.h"

#include <cmath>
#include <random>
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
        EXPECT_EQ(frustum_sphere_test_simd(camera.frustum, s.centre, s.radius), s.inside);
    }
    Vector3 up{0, 1, 0};
    EXPECT_FALSE(frustum_cone_test(camera.frustum, {0, -10, 0}, up, 5, 1));
    EXPECT_TRUE(frustum_cone_test(camera.frustum, {0, -10, 0}, up, 20, 1));
    EXPECT_TRUE(frustum_cone_test(camera.frustum, {0, 10, 0}, {1, 0, 0}, 1, 1)); // apex inside
}

// Both forms give one answer over spheres all around a turned, moved camera, most of them near
// a plane: the 4-wide form visits the planes in another order and must still agree to the bit.
TEST(RenderCamera, TheFourWideSphereTestAgreesWithTheScalarOne) {
    Matrix4x4 pose = Matrix4x4::identity();
    f32 c = std::cos(0.7f), s = std::sin(0.7f);
    pose.m[0][0] = c, pose.m[0][1] = s, pose.m[1][0] = -s, pose.m[1][1] = c;
    pose.m[3][0] = 3, pose.m[3][1] = -2, pose.m[3][2] = 1;
    RenderCamera camera{CameraProjection{0.5f, 60, 1.1f, 0, 0, 0, 0, 1}, pose};
    camera.update_view_projection(1920, 1080, -1);
    std::mt19937 random(1234);
    std::uniform_real_distribution<f32> coordinate(-80, 80), radius(0, 6);
    u32 inside = 0;
    for (u32 i = 0; i < 20000; ++i) {
        Vector3 centre{coordinate(random), coordinate(random), coordinate(random) * 0.3f};
        f32 r = radius(random);
        bool scalar = frustum_sphere_test(camera.frustum, centre, r);
        ASSERT_EQ(frustum_sphere_test_simd(camera.frustum, centre, r), scalar) << i;
        inside += scalar;
    }
    // Both answers occur often enough to mean something.
    EXPECT_GT(inside, 1000u);
    EXPECT_LT(inside, 19000u);
}

// A camera at the origin looking along +y sees cones by whether any part can reach into it.
TEST(RenderCamera, ConesAreOutsideOnlyWhenTheirWholeEndStaysBehindAPlane) {
    LookingForward forward;
    const FrustumPlane* planes = forward.camera.frustum;
    Vector3 right{1, 0, 0}, left{-1, 0, 0}, ahead{0, 1, 0};
    struct Case {
        const char* what;
        Vector3 apex, axis;
        f32 length, end_radius;
        bool inside;
    } cases[] = {
        // Right of the right plane (x = y) at y = 10, pointing further right.
        {"beside, pointing away", {20, 10, 0}, right, 10, 2, false},
        // The same apex pointing back across the plane.
        {"beside, pointing in", {20, 10, 0}, left, 15, 1, true},
        // Too short to cross: the rim reaches x = 12, the plane is at x = 10.
        {"beside, too short", {20, 10, 0}, left, 8, 0.5f, false},
        // The axis misses, but the wide end's rim reaches over the plane.
        {"wide end over the plane", {20, 10, 0}, ahead, 10, 14, true},
        {"past the far plane", {0, 150, 0}, ahead, 10, 5, false},
        {"from past the far plane back in", {0, 150, 0}, {0, -1, 0}, 60, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frustum_cone_test(planes, c.apex, c.axis, c.length, c.end_radius), c.inside)
            << c.what;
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
