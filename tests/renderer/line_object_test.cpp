// Colour packing and the geometry every line-object primitive adds.
#include "renderer/core/colour_packing.h"
#include "renderer/twins/line_object.h"

#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvalin {
namespace {

// The columns run alpha, red, green, blue and fill the packed word from its highest byte down. The
// fraction is dropped toward zero, so 255.9 gives 0xFF and -0.5 gives 0. Then only the low eight
// bits stay: 256 wraps to 0, 300 (0x12C) to 0x2C and -1 to 0xFF. The last row pins inputs no
// integer can hold: NaN and a huge negative give 0, a huge positive and infinity give 0xFF.
TEST(ColourPacking, TruncatesAndKeepsTheLowBitsOfEachChannel) {
    const struct {
        f32 a, r, g, b;
        u32 packed;
    } cases[] = {
        {255, 255, 0, 0, 0xFFFF0000u},
        {128, 255, 0, 0, 0x80FF0000u},
        {256, 255.9f, 300, 1.99f, 0x00FF2C01u},
        {510, 255, 255, 255, 0xFEFFFFFFu}, // a doubled white: nothing was clamped
        {-1, -0.5f, 511, 0, 0xFF00FF00u},
        {std::numeric_limits<f32>::quiet_NaN(), 1e20f, -1e20f, std::numeric_limits<f32>::infinity(),
         0x00FF00FFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack_colour(c.a, c.r, c.g, c.b), c.packed) << std::hex << c.packed;
}

struct Lines {
    LineObject object{default_allocator(), 0};
    u32 count() const { return object.lines.size(); }
    const Line& operator[](u32 i) const { return object.lines[i]; }
};

// The tolerance is absolute and applies to each component on its own; passing 0 demands equal
// values.
void expect_near(const Vector3& a, const Vector3& b, f32 tolerance = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Consecutive lines share their end points.
void expect_connected(const Lines& lines, u32 first, u32 end) {
    // Starting one past first means a range of one line or none passes unchecked. The join from
    // the last line back to the first is not covered, so a closed shape needs its own check.
    for (u32 i = first + 1; i < end; ++i)
        expect_near(lines[i - 1].to, lines[i].from);
}

constexpr Vector3 origin{0, 0, 0}, up{0, 0, 1}, ahead{0, 4, 0};

// A ring at height h of the radius gets sqrt(1 - h * h) of the 40 segments, rounded to the
// nearest: 34.64 becomes 35 at 1/2, and 26.46 becomes 26 at 3/4. The sphere therefore adds 120 +
// 600 = 720 lines, and the capsule 20 plus two half spheres of 620, 1260 in all.
TEST(LineObject, EachPrimitiveAddsItsNumberOfLines) {
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; the vectors they
        // use are namespace-scope constants.
        bool (*add)(LineObject&);
        u32 lines;
    } cases[] = {
        {"circle", [](LineObject& l) { return l.add_circle(7, origin, 1, up, 40); }, 40},
        {"circle of no segments", [](LineObject& l) { return l.add_circle(7, origin, 1, up, 0); },
         0},
        // Rings at heights 0, 1/4, 1/2 and 3/4 of the radius: 40, 39, 35 and 26 segments, three
        // through the centre and six for each other height.
        {"sphere", [](LineObject& l) { return l.add_sphere(7, origin, 2, 40, 4); },
         3 * 40 + 6 * (39 + 35 + 26)},
        {"sphere of radius 0", [](LineObject& l) { return l.add_sphere(7, origin, 0, 40, 4); }, 0},
        {"sphere of no parts", [](LineObject& l) { return l.add_sphere(7, origin, 2, 40, 0); }, 0},
        // A ring and two arcs at the rim, five more at each other height.
        {"half sphere", [](LineObject& l) { return l.add_half_sphere(7, origin, 2, up, 40, 4); },
         3 * 40 + 5 * (39 + 35 + 26)},
        {"box", [](LineObject& l) { return l.add_box(7, Matrix4x4::identity(), {1, 2, 3}); }, 12},
        {"capsule",
         [](LineObject& l) { return l.add_capsule(7, origin, ahead, 1, 40, 8, 20); },
         20 + 2 * (3 * 40 + 5 * (39 + 35 + 26))},
        {"cone", [](LineObject& l) { return l.add_cone(7, ahead, origin, 1, 40, 20); }, 60},
        {"arrow", [](LineObject& l) { return l.add_arrow(7, origin, ahead, 0.5f, 0.2f); }, 19},
        {"cross", [](LineObject& l) { return l.add_cross(7, origin, 1); }, 3},
        {"axes", [](LineObject& l) { return l.add_axes(Matrix4x4::identity(), 1); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines lines;
        // True is expected from the degenerate cases too: adding no lines for zero segments,
        // radius or parts counts as success.
        EXPECT_TRUE(c.add(lines.object));
        EXPECT_EQ(lines.count(), c.lines);
    }
}

TEST(LineObject, ACircleClosesOnItselfAroundItsCentre) {
    Lines lines;
    const Vector3 centre{1, 2, 3};
    // A tilted unit normal keeps the circle out of every coordinate plane, and its unit length
    // makes the dot product below a true distance from the circle's plane.
    const Vector3 normal = math::normalize_or_zero({1, 1, 1});
    lines.object.add_circle(0xFF00FF00u, centre, 2, normal, 40);
    ASSERT_EQ(lines.count(), 40u);
    expect_connected(lines, 0, 40);
    expect_near(lines[39].to, lines[0].from);
    for (u32 i = 0; i < 40; ++i) {
        Vector3 offset = math::subtract(lines[i].from, centre);
        EXPECT_NEAR(math::length(offset), 2.0f, 1e-5f);
        EXPECT_NEAR(math::dot(offset, normal), 0.0f, 1e-5f);
        EXPECT_EQ(lines[i].colour, 0xFF00FF00u);
    }
}

TEST(LineObject, ABoxStartsAtItsLowestCornerAlongX) {
    Lines lines;
    lines.object.add_box(1, Matrix4x4::identity(), {1, 2, 3});
    ASSERT_EQ(lines.count(), 12u);
    expect_near(lines[0].from, {-1, -2, -3});
    expect_near(lines[0].to, {1, -2, -3});
    expect_near(lines[1].to, {-1, 2, -3});
    expect_near(lines[2].to, {-1, -2, 3});
    // Every edge has the length of its axis.
    for (u32 i = 0; i < 12; ++i) {
        f32 length = math::length(math::subtract(lines[i].to, lines[i].from));
        // Half extents of 1, 2 and 3 give edges of 2, 4 and 6, small whole numbers that floats
        // hold exactly, so == is enough.
        EXPECT_TRUE(length == 2.0f || length == 4.0f || length == 6.0f) << i << " " << length;
    }
}

TEST(LineObject, ArcsAndArrowsEndWhereTheyPoint) {
    Lines lines;
    // From (1, 0, 0) a quarter turn toward start x axis, that is toward -y.
    lines.object.add_arc(1, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 1.5707964f, 4);
    ASSERT_EQ(lines.count(), 4u);
    expect_connected(lines, 0, 4);
    // A positive angle turns from start toward start x axis, here (1, 0, 0) x (0, 0, 1) = (0, -1,
    // 0); a right-handed turn about +z would end at +y instead.
    expect_near(lines[3].to, {0, -1, 0});

    Lines arrow;
    arrow.object.add_arrow(2, {0, 0, 0}, {0, 0, 3}, 0.5f, 0.25f);
    ASSERT_EQ(arrow.count(), 19u);
    expect_near(arrow[0].to, {0, 0, 3});
    // The head's base ring half a unit below the tip, its bars from the tip.
    for (u32 i = 1; i < 13; ++i)
        EXPECT_NEAR(arrow[i].from.z, 2.5f, 1e-5f);
    for (u32 i = 13; i < 19; ++i)
        expect_near(arrow[i].from, {0, 0, 3});
}

TEST(LineObject, ACapsuleWithoutLengthIsASphereOfFourParts) {
    Lines capsule, sphere;
    capsule.object.add_capsule(5, {1, 1, 1}, {1, 1, 1}, 0.5f, 12, 8, 20);
    sphere.object.add_sphere(5, {1, 1, 1}, 0.5f, 12, 4);
    ASSERT_EQ(capsule.count(), sphere.count());
    // Two empty shapes would agree on count and skip the loop, so this keeps the comparison from
    // passing on nothing.
    ASSERT_GT(capsule.count(), 0u);
    for (u32 i = 0; i < capsule.count(); ++i) {
        // Zero tolerance requires the same points in the same order, not just a similar shape.
        expect_near(capsule[i].from, sphere[i].from, 0.0f);
        expect_near(capsule[i].to, sphere[i].to, 0.0f);
    }
}

TEST(LineObject, AxesAreRedGreenAndBlueAlongThePoseRows) {
    Lines lines;
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[0][0] = 0, pose.m[0][1] = 1; // x turned onto y
    pose.m[1][0] = -1, pose.m[1][1] = 0;
    pose.m[3][0] = 5;
    lines.object.add_axes(pose, 2);
    ASSERT_EQ(lines.count(), 3u);
    const u32 colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    // Each end is the translation row plus twice an axis row: for y, (5, 0, 0) + 2 * (-1, 0, 0) =
    // (3, 0, 0).
    const Vector3 ends[] = {{5, 2, 0}, {3, 0, 0}, {5, 0, 2}};
    for (u32 i = 0; i < 3; ++i) {
        expect_near(lines[i].from, {5, 0, 0});
        expect_near(lines[i].to, ends[i]);
        EXPECT_EQ(lines[i].colour, colours[i]);
    }
}

TEST(LineObject, ResetKeepsTheStorage) {
    Lines lines;
    lines.object.add_sphere(1, {0, 0, 0}, 1, 40, 4);
    // Read after the sphere has grown the array to hold its 720 lines and before the reset, so a
    // reset that freed storage would show as a smaller capacity.
    u32 capacity = lines.object.lines.capacity();
    lines.object.reset();
    EXPECT_EQ(lines.count(), 0u);
    EXPECT_EQ(lines.object.lines.capacity(), capacity);
}

} // namespace
} // namespace korvalin
