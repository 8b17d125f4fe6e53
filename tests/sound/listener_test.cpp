/*
 * Tests how a listener turns world points into its own space, and how reverb environments are
 * mixed. A pose becomes a matrix, the matrix becomes the listener's stored pose, and
 * listener_relative uses it to give position and distance; a 2D listener works from a box instead.
 * The environment test builds a project from text and blends its entries by weight.
 */
#include "foundation/math/matrix_translation.h"
#include "foundation/text/id_hash.h"
#include "sound/environment.h"
#include "sound/listener.h"
#include "tests/sound/sound_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin {
namespace {

void expect_near(const Vector3& actual, const Vector3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

TEST(Listener, APoseBecomesAxesAndItsInverseBringsPointsIntoListenerSpace) {
    // At (10, 0, 0) looking along +x with z up: its right is -y.
    SoundPose pose{{10, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    // The rows of the matrix are right, forward and up. Right is forward cross up: (1, 0, 0) x (0,
    // 0, 1) = (0, -1, 0).
    Matrix4x4 matrix = sound_pose_to_matrix(pose);
    expect_near({matrix.m[0][0], matrix.m[0][1], matrix.m[0][2]}, {0, -1, 0});
    expect_near({matrix.m[1][0], matrix.m[1][1], matrix.m[1][2]}, {1, 0, 0});
    expect_near(translation_of(matrix), {10, 0, 0});

    Listener listener;
    make_listener_pose(listener, matrix);
    struct Case {
        Vector3 point;
        Vector3 relative;
        f32 distance;
    };
    // For (7, 4, 0) the offset is (-3, 4, 0): -4 along right and -3 along forward, at distance 5.
    const Case cases[] = {{{10, -5, 0}, {5, 0, 0}, 5},
                          {{20, 0, 0}, {0, 10, 0}, 10},
                          {{10, 0, 2}, {0, 0, 2}, 2},
                          {{7, 4, 0}, {-4, -3, 0}, 5}};
    for (const Case& c : cases) {
        ListenerRelative at = listener_relative(listener, c.point);
        expect_near(at.position, c.relative);
        EXPECT_NEAR(at.distance, c.distance, 1e-5f);
    }
}

TEST(Listener, ABoxListenerHearsBySidewaysShareAndDistanceFromTheBox) {
    Listener listener;
    listener.mode = u32(ListenerMode::listener_2d);
    listener.size = {2, 1, 0};
    struct Case {
        Vector3 point;
        Vector3 relative;
        f32 distance;
    };
    // The size is measured from the centre to the sides. At x = 1 of 2 the share is 0.5, and y is
    // filled up to unit length with sqrt(1 - 0.25). The point (4, 3, 0) lies 2 outside on both
    // axes, so its share is clamped to 1 and its distance is sqrt(8). A point behind still gets a
    // positive y.
    const Case cases[] = {
        {{1, 0.5f, 0}, {0.5f, std::sqrt(0.75f), 0}, 0},
        {{-2, 0, 0}, {-1, 0, 0}, 0},
        {{4, 3, 0}, {1, 0, 0}, std::sqrt(8.0f)},
        {{0, -4, 1}, {0, 1, 0}, std::sqrt(10.0f)},
    };
    for (const Case& c : cases) {
        ListenerRelative at = listener_relative(listener, c.point);
        expect_near(at.position, c.relative);
        EXPECT_NEAR(at.distance, c.distance, 1e-5f);
    }
    // Without a width the sideways share is the sideways distance itself, clamped.
    listener.size = {0, 0, 0};
    expect_near(listener_relative(listener, {0.5f, 3, 0}).position, {0.5f, std::sqrt(0.75f), 0});
}

TEST(Environments, BlendsWeighTheRoomsInOrderAndTruncateTheIntegerFields) {
    test::ProjectBytes bytes(data_writer::orvella_master(R"(
environment cave room=-1001 decay_time=3 reflections=-2000
environment hall room=0 decay_time=1 reflections=-1000
)"));
    ASSERT_TRUE(bytes.check().ok) << bytes.check().message;
    ProjectSections project = bytes.sections();
    const u32 cave = IdHash32("cave").id;
    const u32 hall = IdHash32("hall").id;
    const u32 missing = IdHash32("missing").id;

    Environment out{};
    const u32 both[] = {cave, hall};
    // Weights are divided by their sum, so two ones make halves: (-1001 + 0) / 2 = -500.5, stored
    // as -500.
    const f32 even[] = {1, 1};
    ASSERT_TRUE(blend_environments(project, 2, both, even, out));
    EXPECT_EQ(out.room, -500) << "-500.5 truncated toward zero";
    EXPECT_FLOAT_EQ(out.decay_time, 2.0f);
    EXPECT_EQ(out.reflections, -1500);

    const f32 second_only[] = {0, 1};
    ASSERT_TRUE(blend_environments(project, 2, both, second_only, out));
    EXPECT_EQ(out.room, 0);
    EXPECT_FLOAT_EQ(out.decay_time, 1.0f);

    // A name the project lacks adds no weight.
    const u32 with_missing[] = {missing, cave};
    const f32 weights[] = {5, 1};
    ASSERT_TRUE(blend_environments(project, 2, with_missing, weights, out));
    EXPECT_EQ(out.room, -1001);

    // With no known environment, or none at all, the blend returns false and must leave the
    // caller's values as they were.
    Environment untouched = out;
    EXPECT_FALSE(blend_environments(project, 1, &missing, weights, out));
    EXPECT_FALSE(blend_environments(project, 0, nullptr, nullptr, out));
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);

    Environment quarter =
        lerp_i3dl2(*project.find_environment(cave), *project.find_environment(hall), 0.25f);
    EXPECT_EQ(quarter.room, -750) << "-750.75 truncated";
    EXPECT_FLOAT_EQ(quarter.decay_time, 2.5f);
}

} // namespace
} // namespace korvalin
