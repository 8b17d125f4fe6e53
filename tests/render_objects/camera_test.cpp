#include "tests/render_objects/render_objects_fixture.h"

#include <cmath>

namespace korvalin::test {
namespace {

using CameraScript = RenderObjectsScript;

Matrix4x4 zero() {
    return Matrix4x4{};
}

void expect_matrix_near(const Matrix4x4& actual, const Matrix4x4& expected) {
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_NEAR(actual.m[r][c], expected.m[r][c], 1e-5f) << r << "," << c;
}

// Every setter posts the whole projection; the twin takes it, and builds its matrices from it
// when a viewport is rendered: perspective, orthographic, and orthographic for any other type.
TEST_F(CameraScript, TheProjectionReachesTheTwinWhichBuildsItsMatrices) {
    ASSERT_EQ(run("assert(Camera.PERSPECTIVE == 1 and Camera.ORTHOGRAPHIC == 0)\n"
                  "assert(Camera.near_range(camera) == 0.5 and Camera.far_range(camera) == 100)\n"
                  "assert(Camera.projection_type(camera) == Camera.PERSPECTIVE)\n"
                  "Camera.set_near_range(camera, 1)\n"
                  "Camera.set_far_range(camera, 50)\n"
                  "Camera.set_vertical_fov(camera, 1.5)\n"
                  "assert(Camera.vertical_fov(camera) == 1.5)\n"),
              "");
    kit.apply();
    Camera& camera = *unit->camera_list()[0];
    auto& view = twin<RenderCamera>(camera.render_handle);
    EXPECT_EQ(view.projection.near_range, 1.0f);
    EXPECT_EQ(view.projection.far_range, 50.0f);
    EXPECT_EQ(view.projection.vertical_fov, 1.5f);

    view.update_view_projection(1920, 1080, -1);
    EXPECT_FLOAT_EQ(view.aspect, 1920.0f / 1080.0f);
    f32 s = std::tan(0.75f), q = 50.0f / 49.0f;
    Matrix4x4 perspective = zero();
    perspective.m[0][0] = 1 / (s * 1920.0f / 1080.0f);
    perspective.m[2][1] = 1 / s;
    perspective.m[1][2] = q;
    perspective.m[1][3] = 1;
    perspective.m[3][2] = -q;
    expect_matrix_near(view.projection_matrix, perspective);
    // The head is 2 up: the view moves the world down by 2.
    EXPECT_NEAR(view.view.m[3][2], -2.0f, 1e-6f);
    view.update_view_projection(1920, 1080, 2.0f); // any other aspect is used as given
    EXPECT_EQ(view.aspect, 2.0f);

    Matrix4x4 orthographic = zero();
    orthographic.m[0][0] = 2.0f / 8.0f / 2.0f;
    orthographic.m[3][0] = -(6.0f + -2.0f) / 8.0f;
    orthographic.m[2][1] = 2.0f / 4.0f;
    orthographic.m[3][1] = -(3.0f + -1.0f) / 4.0f;
    orthographic.m[1][2] = 1.0f / 49.0f;
    orthographic.m[3][2] = -1.0f / 49.0f;
    orthographic.m[3][3] = 1;
    for (int type : {0, 2}) {
        ASSERT_EQ(run("Camera.set_orthographic_view(camera, -2, 6, -1, 3)\n"
                      "Camera.set_projection_type(camera, " +
                      std::to_string(type) + ")"),
                  "");
        kit.apply();
        view.update_view_projection(1920, 1080, 2.0f);
        SCOPED_TRACE(type);
        EXPECT_EQ(view.projection.projection_type, type);
        expect_matrix_near(view.projection_matrix, orthographic);
    }

    // The post-projection transform goes to the twin alone, which multiplies it in.
    ASSERT_EQ(run("Camera.set_post_projection_transform(camera, "
                  "Matrix4x4(2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0))"),
              "");
    kit.apply();
    view.update_view_projection(1920, 1080, 2.0f);
    EXPECT_NEAR(view.projection_matrix.m[0][0], 2 * orthographic.m[0][0], 1e-6f);
    EXPECT_NEAR(view.projection_matrix.m[3][0], 2 * orthographic.m[3][0], 1e-6f);
}

// The conversions work from the camera's node (2 up): a point 10 ahead is the screen's centre at
// depth 10, and back again; the size is the host's back buffer unless a script gives one.
TEST_F(CameraScript, ScreenAndWorldConvertBothWaysAroundTheNode) {
    EXPECT_EQ(run("local s = Camera.world_to_screen(camera, Vector3(0, 10, 2))\n"
                  "assert(math.abs(s.x - 960) < 1e-3 and math.abs(s.z - 540) < 1e-3, tostring(s))\n"
                  "assert(math.abs(s.y - 10) < 1e-5)\n"
                  "local w = Camera.screen_to_world(camera, Vector3(960, 10, 540))\n"
                  "assert(Vector3.length(w - Vector3(0, 10, 2)) < 1e-4, tostring(w))\n"
                  "s = Camera.world_to_screen(camera, Vector3(0, 10, 2), 640, 480)\n"
                  "assert(math.abs(s.x - 320) < 1e-3 and math.abs(s.z - 240) < 1e-3)\n"
                  // A point off the axis comes back to itself.
                  "local p = Vector3(3, 20, -1)\n"
                  "s = Camera.world_to_screen(camera, p, 640, 480)\n"
                  "w = Camera.screen_to_world(camera, s, 640, 480)\n"
                  "assert(Vector3.length(w - p) < 1e-3, tostring(w))\n"),
              "");
    // Orthographic: the depth is normalised between the ranges; round trips hold as well.
    EXPECT_EQ(run("Camera.set_projection_type(camera, Camera.ORTHOGRAPHIC)\n"
                  "Camera.set_orthographic_view(camera, -8, 8, -4.5, 4.5)\n"
                  // The extents are squeezed by the aspect, 16 / 9 here.
                  "local s = Camera.world_to_screen(camera, Vector3(8 * 16 / 9, 50.25, 2 + 4.5))\n"
                  "assert(math.abs(s.x - 1920) < 1e-2 and math.abs(s.z - 1080) < 1e-2, "
                  "tostring(s))\n"
                  "assert(math.abs(s.y - 0.5) < 1e-5)\n"
                  "local p = Vector3(-3, 30, 0)\n"
                  "local w = Camera.screen_to_world(camera, Camera.world_to_screen(camera, p))\n"
                  "assert(Vector3.length(w - p) < 1e-3, tostring(w))\n"),
              "");
    // Any other type gives the point in camera space.
    EXPECT_EQ(run("Camera.set_projection_type(camera, 2)\n"
                  "local s = Camera.world_to_screen(camera, Vector3(1, 10, 5))\n"
                  "assert(Vector3.length(s - Vector3(1, 10, 3)) < 1e-5, tostring(s))\n"),
              "");
}

// The queries build a camera of their own from the plain projection at the node.
TEST_F(CameraScript, FrustumQueriesIgnoreThePostProjectionAndFillOnlyTheirSixEntries) {
    EXPECT_NEAR(number("Camera.inside_frustum(camera, Vector3(0, 0, 2))"), -0.5, 1e-5);
    // 40 ahead the top and bottom planes are nearest: 40 sin(fov / 2) away.
    EXPECT_NEAR(number("Camera.inside_frustum(camera, Vector3(0, 40, 2))"), 40 * std::sin(0.6),
                1e-3);
    EXPECT_LT(number("Camera.inside_frustum(camera, Vector3(0, -5, 2))"), 0);
    EXPECT_EQ(run("planes = {[0] = 'kept', [7] = 'kept'}\n"
                  "Camera.frustum_planes(camera, planes)\n"
                  "assert(planes[0] == 'kept' and planes[7] == 'kept')\n"
                  "local _, y, _, d = Quaternion.to_elements(planes[1])\n"
                  "assert(math.abs(y - 1) < 1e-5 and math.abs(d - 0.5) < 1e-5)\n"
                  "_, y, _, d = Quaternion.to_elements(planes[2])\n"
                  "assert(math.abs(y + 1) < 1e-5 and math.abs(d + 100) < 1e-3)\n"
                  "for i = 1, 6 do assert(planes[i] ~= nil) end\n"
                  // Squashed after projecting: the render twin would see less, the queries not.
                  "Camera.set_post_projection_transform(camera, "
                  "Matrix4x4(8, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0))\n"
                  "assert(math.abs(Camera.inside_frustum(camera, Vector3(0, 0, 2)) + 0.5) "
                  "< 1e-5)\n"),
              "");
}

TEST_F(CameraScript, DataIsKeptPerCamera) {
    EXPECT_EQ(run("assert(not Camera.has_data(camera, 'mode'))\n"
                  "Camera.set_data(camera, 'mode', 'chase', 3)\n"
                  "assert(Camera.get_data(camera, 'mode', 'chase') == 3)\n"
                  "assert(Camera.has_data(camera, 'mode'))\n"
                  "assert(Camera.get_data(camera, 'other') == nil)\n"),
              "");
}

// Anything but a live camera is refused by name before anything is read.
TEST_F(CameraScript, EveryFunctionRefusesWhatIsNotALiveCamera) {
    const char* calls[] = {"near_range",      "set_far_range",  "projection_type",
                           "world_to_screen", "inside_frustum", "frustum_planes",
                           "get_data",        "local_position", "set_local_position",
                           "world_pose",      "node",           "set_post_projection_transform"};
    for (const char* value : {"nil", "3", "lamp", "unit", "Vector3(1, 2, 3)"}) {
        for (const char* call : calls) {
            std::string error = run(std::string("Camera.") + call + "(" + value + ", 1, 2)");
            EXPECT_NE(error.find(std::string("Camera.") + call + ": argument 1 must be"),
                      std::string::npos)
                << value << " " << call << ": " << error;
        }
    }
    kit.world->destroy_unit(unit);
    unit = nullptr;
    kit.apply();
    std::string error = run("Camera.near_range(camera)");
    EXPECT_NE(error.find("Camera.near_range: argument 1 must be a live camera"), std::string::npos)
        << error;
}

} // namespace
} // namespace korvalin::test
