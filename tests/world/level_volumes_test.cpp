#include "tests/support/shader_fixture.h"
#include "world/level_volumes.h"

#include "foundation/math/math_values.h"
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "tests/world/level_fixture.h"
#include "world/placement_pose.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalin {
namespace {

using test::LoadedLevel;

using test::id32;

constexpr u32 lcg_multiplier = 1664525u, lcg_increment = 1013904223u;

// The state whose next step is target, so that a test chooses its draws.
u32 state_before(u32 target) {
    u32 inverse = lcg_multiplier; // Newton's iteration for the inverse modulo 2^32
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - lcg_multiplier * inverse;
    return (target - lcg_increment) * inverse;
}

// A state whose next draws are the given fractions of 2^32.
u32 state_drawing(f64 u) {
    return state_before(u32(u * 4294967296.0));
}

// A 4x4 square, its second triangle three times the weight of the first, between z 5 and 7; a
// triangle named "wedge"; a volume "flat" without weight and one "empty" without triangles.
const char* volumes = R"(
volume room position=10,0,0 min=0,0,5 max=4,4,7 polygon=0,0,4,0,4,4,0,4 triangle=1:0,1,2 triangle=3:0,2,3
volume wedge min=0,0,0 max=2,2,1 polygon=0,0,2,0,0,2 triangle=1:0,1,2
volume wedge position=0,10,0 min=0,0,0 max=2,2,1 polygon=0,0,2,0,0,2 triangle=1:0,1,2
volume flat min=0,0,0 max=1,1,1 polygon=0,0,1,0,0,1 triangle=0:0,1,2
volume empty min=0,0,0 max=1,1,1 polygon=0,0,1,0,0,1
)";

const LevelVolume& first_volume(const LevelResource& level, u32 name) {
    const LevelVolume* found = nullptr;
    level.each_volume([&](const LevelVolume& v) {
        if (!found && v.name == name)
            found = &v;
    });
    return *found;
}

TEST(LevelVolumes, TheFirstDrawFromZeroIsAboutAQuarter) {
    u32 state = 0;
    VolumeRandom random(state);
    EXPECT_NEAR(random.draw(), 0.236f, 0.0005f);
    EXPECT_EQ(state, lcg_increment);
    EXPECT_EQ(state_before(12345u) * lcg_multiplier + lcg_increment, 12345u);
}

TEST(LevelVolumes, PointsOnTheFacesAreInsideAndThePolygonCuts) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    const LevelVolume& room = first_volume(*loaded.level, id32("room"));
    const LevelVolume& wedge = first_volume(*loaded.level, id32("wedge"));
    // The level stands at x = 100, so the room spans x 110..114.
    Matrix4x4 inverse = math::rotation_matrix({0, 0, 0, 1}, {-100, 0, 0});
    struct Case {
        const LevelVolume* volume;
        Vector3 point;
        bool inside;
    };
    const Case cases[] = {
        {&room, {112, 2, 6}, true},
        {&room, {112, 2, 5}, true}, // the faces of the box
        {&room, {112, 2, 7}, true},
        {&room, {112, 2, 7.01f}, false},
        {&room, {109.9f, 2, 6}, false},
        {&room, {12, 2, 6}, false}, // where the room would be without the level's pose
        {&wedge, {100.5f, 0.5f, 0.5f}, true},
        {&wedge, {101.5f, 1.5f, 0.5f}, false}, // inside the box, beyond the hypotenuse
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y << "," << c.point.z);
        EXPECT_EQ(volume_contains_point(*c.volume, c.point, inverse), c.inside);
    }
    EXPECT_TRUE(is_point_inside_volume(*loaded.level, id32("wedge"), {100.5f, 10.5f, 0.5f},
                                       inverse)); // the second wedge
    EXPECT_FALSE(is_point_inside_volume(*loaded.level, id32("nowhere"), {100, 0, 0}, inverse));
}

TEST(LevelVolumes, PointInPolygonCountsCrossingsOfOneRay) {
    // A concave "U": the notch between the arms is outside.
    const VolumeVertex u_shape[] = {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
    EXPECT_TRUE(point_in_polygon(0.5f, 2, u_shape, 8));
    EXPECT_TRUE(point_in_polygon(2.5f, 2, u_shape, 8));
    EXPECT_TRUE(point_in_polygon(1.5f, 0.5f, u_shape, 8));
    EXPECT_FALSE(point_in_polygon(1.5f, 2, u_shape, 8));
    EXPECT_FALSE(point_in_polygon(-1, 1, u_shape, 8));
}

TEST(LevelVolumes, TrianglesArePickedByWeight) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    const LevelVolume& room = first_volume(*loaded.level, id32("room"));
    struct Case {
        f64 u;
        u32 triangle;
    };
    const Case cases[] = {{0.0, 0}, {0.2, 0}, {0.26, 1}, {0.99, 1}};
    for (const Case& c : cases) {
        u32 state = state_drawing(c.u);
        VolumeRandom random(state);
        EXPECT_EQ(pick_weighted_triangle(room, random), c.triangle) << c.u;
    }
}

TEST(LevelVolumes, ADrawPastTheTriangleFoldsBackIntoIt) {
    const VolumeVertex v0{1, 1}, v1{5, 1}, v2{1, 5};
    u32 folded = 0;
    for (u32 seed = 0; seed < 40; ++seed) {
        u32 probe_state = seed;
        VolumeRandom probe(probe_state);
        f32 a = probe.draw(), b = probe.draw();
        // Past the hypotenuse the point is mirrored through the midpoint of v1-v2.
        if (a + b > 1) {
            a = 1 - a;
            b = 1 - b;
            ++folded;
        }
        u32 state = seed;
        VolumeRandom random(state);
        VolumeVertex p = random_point_in_triangle(v0, v1, v2, random);
        EXPECT_NEAR(p.x, 1 + 4 * a, 1e-5f) << seed;
        EXPECT_NEAR(p.y, 1 + 4 * b, 1e-5f) << seed;
        EXPECT_EQ(state, probe_state);
    }
    EXPECT_GT(folded, 5u);
    EXPECT_LT(folded, 35u);
}

TEST(LevelVolumes, RandomPointsRepeatForASeedAndStayInside) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    const LevelResource& level = *loaded.level;
    Matrix4x4 pose = math::rotation_matrix({0, 0, 0, 1}, {100, 0, 0});
    Matrix4x4 inverse = math::rotation_matrix({0, 0, 0, 1}, {-100, 0, 0});
    for (u32 seed = 0; seed < 200; ++seed) {
        u32 first_state = seed, second_state = seed;
        VolumeRandom first(first_state), second(second_state);
        Vector3 a{}, b{};
        ASSERT_TRUE(random_point_inside_volume(level, id32("room"), pose, first, a));
        ASSERT_TRUE(random_point_inside_volume(level, id32("room"), pose, second, b));
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.z, b.z);
        // Five draws: the volume, the triangle, two for the point, one for the height.
        u32 expected = seed;
        for (int i = 0; i < 5; ++i)
            expected = expected * lcg_multiplier + lcg_increment;
        EXPECT_EQ(first_state, expected);
        EXPECT_EQ(second_state, expected);
        // The height is measured from local z = 0, not from min.z: [0, 2) for 5..7.
        EXPECT_GE(a.z, 0.0f);
        EXPECT_LT(a.z, 2.0f);
        EXPECT_GE(a.x, 110.0f);
        EXPECT_LE(a.x, 114.0f);
        EXPECT_GE(a.y, 0.0f);
        EXPECT_LE(a.y, 4.0f);
        // The two wedges: each point lies in one of them.
        u32 wedge_state = seed;
        VolumeRandom wedge(wedge_state);
        Vector3 w{};
        ASSERT_TRUE(random_point_inside_volume(level, id32("wedge"), pose, wedge, w));
        Vector3 inside{w.x, w.y, 0.5f};
        EXPECT_TRUE(is_point_inside_volume(level, id32("wedge"), inside, inverse))
            << w.x << "," << w.y;
    }
}

TEST(LevelVolumes, TheVolumeIsChosenByTheFirstDraw) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    Matrix4x4 identity = Matrix4x4::identity();
    // Below one half the first wedge, from one half on the second (at y = 10).
    for (f64 u : {0.1, 0.49, 0.5, 0.9}) {
        u32 state = state_drawing(u);
        VolumeRandom random(state);
        Vector3 p{};
        ASSERT_TRUE(random_point_inside_volume(*loaded.level, id32("wedge"), identity, random, p));
        EXPECT_EQ(p.y >= 10, u >= 0.5) << u;
    }
}

TEST(LevelVolumes, NamesWithoutAPointReportNoneAndKeepTheSeed) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    Matrix4x4 identity = Matrix4x4::identity();
    for (const char* name : {"nowhere", "flat", "empty"}) {
        SCOPED_TRACE(name);
        u32 state = 42;
        VolumeRandom random(state);
        Vector3 p{-1, -1, -1};
        EXPECT_FALSE(random_point_inside_volume(*loaded.level, id32(name), identity, random, p));
        EXPECT_EQ(state, 42u);
        EXPECT_EQ(p.x, -1.0f);
    }
    Vector3 centre{-1, -1, -1};
    EXPECT_FALSE(volume_center(*loaded.level, id32("nowhere"), identity, centre));
    EXPECT_EQ(centre.x, -1.0f);
    EXPECT_FALSE(has_volume(*loaded.level, id32("nowhere")));
    EXPECT_TRUE(has_volume(*loaded.level, id32("flat")));

    // The engine-wide generator: a step for the choice of a volume, none for the rest.
    seed_global_random(9);
    VolumeRandom global;
    Vector3 p{};
    EXPECT_FALSE(random_point_inside_volume(*loaded.level, id32("flat"), identity, global, p));
    EXPECT_EQ(global_random(),
              (9 * lcg_multiplier + lcg_increment) * lcg_multiplier + lcg_increment);
}

TEST(LevelVolumes, TheCentreIsTheMeanOfTheVolumesOfAName) {
    LoadedLevel loaded(volumes);
    ASSERT_NE(loaded.level, nullptr);
    Vector3 centre{};
    ASSERT_TRUE(volume_center(*loaded.level, id32("wedge"),
                              math::rotation_matrix({0, 0, 0, 1}, {0, 0, 100}), centre));
    // Box centres (1, 1, 0.5) and (1, 11, 0.5), lifted by the level's pose.
    EXPECT_FLOAT_EQ(centre.x, 1);
    EXPECT_FLOAT_EQ(centre.y, 6);
    EXPECT_FLOAT_EQ(centre.z, 100.5f);
    ASSERT_TRUE(volume_center(*loaded.level, id32("room"), Matrix4x4::identity(), centre));
    EXPECT_FLOAT_EQ(centre.x, 12);
    EXPECT_FLOAT_EQ(centre.z, 6);

    Array<const LevelVolume*> found(default_allocator());
    find_volumes(*loaded.level, id32("wedge"), found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->pose.m[3][1], 10.0f);
}

TEST(PlacementPose, RowsTakeTheScaleAndSnappingMakesAxesExact) {
    // A quarter turn about z, not of unit length.
    const f32 h = std::sqrt(0.5f);
    Quaternion q{0, 0, 2 * h, 2 * h};
    Matrix4x4 m = pose_from_rotation_position_scale(q, {1, 2, 3}, {2, 3, 4});
    EXPECT_NEAR(m.m[0][1], 2.0f, 1e-5f); // x turns to y, length 2
    EXPECT_NEAR(m.m[1][0], -3.0f, 1e-5f);
    EXPECT_NEAR(m.m[2][2], 4.0f, 1e-5f);
    EXPECT_EQ(m.m[3][2], 3.0f);
    EXPECT_EQ(m.m[3][3], 1.0f);

    Matrix4x4 unit = snapped_pose({0, 0, h, h}, {0, 0, 0}, {1, 1, 1});
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            f32 v = unit.m[r][c];
            EXPECT_TRUE(v == 0 || v == 1 || v == -1) << r << "," << c << " " << v;
        }
    }
    EXPECT_EQ(unit.m[0][1], 1.0f);
    EXPECT_EQ(unit.m[1][0], -1.0f);

    // Too short to turn: identity, scaled.
    Matrix4x4 none = pose_from_rotation_position_scale({0, 0, 0, 0.001f}, {0, 0, 0}, {5, 5, 5});
    EXPECT_EQ(none.m[0][0], 5.0f);
    EXPECT_EQ(none.m[0][1], 0.0f);
}

} // namespace
} // namespace korvalin
