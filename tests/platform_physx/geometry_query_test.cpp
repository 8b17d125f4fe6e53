/*
 * Tests capsule sweeps, closest distances, box pruning and the gathering of triangles from meshes
 * and height fields. Expected sweep results are worked out by hand; distances and box pairs are
 * compared with a brute-force search over the same pseudo-random input. Tests that create meshes
 * or read error codes run on the PhysX fixture, while the pure geometry tests need no physics
 * object.
 */
#include "platform/physx/box_pruning.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/distance.h"
#include "platform/physx/geometry_query.h"
#include "platform/physx/height_field.h"
#include "platform/physx/input_stream.h"
#include "platform/physx/mesh_query.h"
#include "platform/physx/physics.h"
#include "platform/physx/triangle_mesh.h"
#include "platform/physx/vec_math.h"
#include "tests/platform_physx/physx_fixture.h"
#include "tools/data_writer/physics_cooking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace korvalin::physx {
namespace {

constexpr SceneQueryFlags all_flags =
    scene_query_impact | scene_query_normal | scene_query_distance | scene_query_initial_overlap;

// An upright capsule (its x axis turned onto z) of radius 0.5 and half height 0.5.
const CapsuleGeometry upright{0.5f, 0.5f};
// The segment only gives the direction and the centre p. Its half length of 1 is dropped, as the
// capsule's own half height is 0.5. With the radius, the capsule reaches from 1 below p to 1 above
// it.
Transform upright_at(const Vec3& p) {
    return transform_from_segment(p - Vec3{0, 0, 1}, p + Vec3{0, 0, 1});
}

// A linear congruential generator with a fixed start: every run of a test sees the same numbers,
// so a failing index can be reproduced. The multiplication is meant to wrap at 32 bits.
struct Lcg {
    uint32_t state = 12345;
    float next(float low, float high) {
        state = state * 1664525u + 1013904223u;
        // The low eight bits of such a generator repeat quickly and are dropped. The 24 left fit a
        // float exactly, which makes the fraction at least 0 and below 1.
        return low + (high - low) * float(state >> 8) / float(1 << 24);
    }
};

void expect_near(const Vec3& a, const Vec3& b, float tolerance, const char* what) {
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

TEST(GeometryQuery, CapsuleSweepsAgainstSpheresCapsulesAndBoxes) {
    Transform rotated;
    // A quaternion takes half the angle: 0.3927 is half of 45 degrees in radians.
    rotated.q = {0, 0, std::sin(0.3927f), std::cos(0.3927f)}; // 45 degrees about z
    rotated.p = {4, 0, 0};
    // The distance is how far the capsule travels before touching, and the normal points from the
    // target back to the capsule. Both are ignored when no hit is expected.
    struct Case {
        const char* name;
        Geometry target;
        Transform pose;
        Vec3 start, dir;
        bool hits;
        float distance;
        Vec3 normal;
    };
    // The sphere is met after 4 - 1 - 0.5 = 2.5. The lying capsule's top is at -2.75 and the
    // upright one's bottom at -1, which leaves 1.75. The turned box shows an edge, sqrt(2) from
    // its centre rather than 1. The box beyond reach would need 9 - 1 - 0.5 = 7.5, more than the
    // sweep length of 5.
    const Case cases[] = {
        {"sphere ahead",
         SphereGeometry{1},
         {{}, {4, 0, 0}},
         {0, 0, 0},
         {1, 0, 0},
         true,
         2.5f,
         {-1, 0, 0}},
        {"sphere missed", SphereGeometry{1}, {{}, {4, 3, 0}}, {0, 0, 0}, {1, 0, 0}, false, 0, {}},
        {"capsule lying across",
         CapsuleGeometry{0.25f, 2},
         {{}, {0, 0, -3}},
         {0, 0, 0},
         {0, 0, -1},
         true,
         1.75f,
         {0, 0, 1}},
        {"box face",
         BoxGeometry{{1, 1, 1}},
         {{}, {4, 0, 0}},
         {0, 0, 0},
         {1, 0, 0},
         true,
         2.5f,
         {-1, 0, 0}},
        {"box edge, turned",
         BoxGeometry{{1, 1, 1}},
         rotated,
         {0, 0, 0},
         {1, 0, 0},
         true,
         4 - std::sqrt(2.0f) - 0.5f,
         {-1, 0, 0}},
        {"box beyond reach",
         BoxGeometry{{1, 1, 1}},
         {{}, {9, 0, 0}},
         {0, 0, 0},
         {1, 0, 0},
         false,
         0,
         {}},
        {"moving away",
         BoxGeometry{{1, 1, 1}},
         {{}, {4, 0, 0}},
         {0, 0, 0},
         {-1, 0, 0},
         false,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SweepHit hit;
        bool found = GeometryQuery::sweep(c.dir, 5.0f, Geometry(upright), upright_at(c.start),
                                          c.target, c.pose, hit, all_flags);
        ASSERT_EQ(found, c.hits) << c.name;
        if (!found)
            continue;
        EXPECT_NEAR(hit.distance, c.distance, 1e-4f) << c.name;
        expect_near(hit.normal, c.normal, 1e-3f, c.name);
        // The impact lies on the capsule where it stopped, a radius from its segment.
        Vec3 stopped = c.start + c.dir * hit.distance;
        // Reduces the impact to its offset from the nearest point of the capsule's segment. Beside
        // the straight part the z offset counts as 0; beyond it, z is measured from the end of the
        // segment. For the lying capsule the impact is 1 below the centre, so z becomes -1 + 0.5 =
        // -0.5, just the radius.
        Vec3 lateral = hit.impact - stopped;
        lateral.z = std::clamp(lateral.z, -0.5f, 0.5f) == lateral.z
                        ? 0.0f
                        : lateral.z - std::copysign(0.5f, lateral.z);
        EXPECT_NEAR(length(lateral), 0.5f, 1e-3f) << c.name;
        EXPECT_TRUE(hit.flags & scene_query_blocking_hit) << c.name;
        EXPECT_FALSE(hit.flags & scene_query_initial_overlap) << c.name;
    }
}

TEST(GeometryQuery, StartingInsideGivesTheDepthAndTheWayOut) {
    struct Case {
        const char* name;
        Geometry target;
        Transform pose;
        float distance;
        Vec3 normal;
    };
    // Beside the sphere: 0.8 - 0.5 - 0.5 = -0.2. The box below has its top at -0.7, 0.2 under the
    // segment's end at -0.5, and 0.2 - 0.5 = -0.3. In the last case the top is at 0.6, so the
    // segment must rise 1.1 and the radius adds 0.5, which gives -1.6.
    const Case cases[] = {
        // The cores apart: the depth is what the radii overlap.
        {"sphere beside", SphereGeometry{0.5f}, {{}, {0.8f, 0, 0}}, -0.2f, {-1, 0, 0}},
        {"box below", BoxGeometry{{2, 2, 0.5f}}, {{}, {0, 0, -1.2f}}, -0.3f, {0, 0, 1}},
        // The capsule's segment inside the box: EPA finds the shortest way out, up.
        {"segment in a box", BoxGeometry{{2, 2, 1.2f}}, {{}, {0, 0, -0.6f}}, -1.6f, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SweepHit hit;
        // The sweep runs along x, yet the boxes expect a normal along z: with the overlap flag,
        // the way out does not depend on the sweep direction.
        ASSERT_TRUE(GeometryQuery::sweep({1, 0, 0}, 1.0f, Geometry(upright), upright_at({}),
                                         c.target, c.pose, hit, all_flags))
            << c.name;
        EXPECT_NEAR(hit.distance, c.distance, 1e-3f) << c.name;
        expect_near(hit.normal, c.normal, 1e-3f, c.name);
        EXPECT_TRUE(hit.flags & scene_query_initial_overlap) << c.name;

        // Without the flag: distance 0 against the sweep.
        SweepHit plain;
        ASSERT_TRUE(GeometryQuery::sweep({1, 0, 0}, 1.0f, Geometry(upright), upright_at({}),
                                         c.target, c.pose, plain,
                                         scene_query_distance | scene_query_normal));
        EXPECT_EQ(plain.distance, 0.0f) << c.name;
        expect_near(plain.normal, {-1, 0, 0}, 1e-6f, c.name);
    }
}

class GeometryQueryTest : public test::PhysxTest {};

TEST_F(GeometryQueryTest, RefusesWhatItCannotSweep) {
    SweepHit hit;
    Geometry box(BoxGeometry{{1, 1, 1}});
    // Three refusals, one code each: a box as the moving shape, then a direction of zero length,
    // then a rotation quaternion of length 2 instead of 1.
    EXPECT_FALSE(GeometryQuery::sweep({1, 0, 0}, 1, box, {}, box, {}, hit, all_flags));
    EXPECT_FALSE(
        GeometryQuery::sweep({0, 0, 0}, 1, Geometry(upright), {}, box, {}, hit, all_flags));
    EXPECT_FALSE(GeometryQuery::sweep({1, 0, 0}, 1, Geometry(upright), {{0, 0, 0, 2}, {}}, box, {},
                                      hit, all_flags));
    EXPECT_EQ(callbacks.taken_codes(), (std::vector<int>(3, error_invalid_parameter)));
}

TEST(GeometryQuery, TriangleSweepsKeepTheNearestTriangleWhicheverIsTestedFirst) {
    // A floor far below, a ramp nearer, and one triangle off to the side.
    std::vector<Triangle> triangles = {
        {{{-5, -5, -4}, {5, -5, -4}, {0, 5, -4}}},
        {{{-5, -5, -2}, {5, -5, -1}, {0, 5, -1.5f}}},
        {{{20, 20, -1}, {21, 20, -1}, {20, 21, -1}}},
    };
    Transform pose = upright_at({});
    // Found without naming a triangle to test first; the loop below must agree with it for each
    // choice.
    SweepHit reference;
    ASSERT_TRUE(
        sweep_triangles({0, 0, -1}, 10, upright, pose, triangles.data(), 3, reference, all_flags));
    // The ramp climbs from -2 to -1 and so lies above the floor at -4 wherever the capsule comes
    // down. Its slope of 0.1 keeps the normal close to straight up.
    EXPECT_EQ(reference.face_index, 1u);
    EXPECT_GT(reference.normal.z, 0.9f);
    // Names each triangle in turn as the one to test first. 7 is past the three triangles and must
    // change nothing, rather than be used as an index.
    for (uint32_t cached : {0u, 1u, 2u, 7u}) {
        SweepHit hit;
        ASSERT_TRUE(sweep_triangles({0, 0, -1}, 10, upright, pose, triangles.data(), 3, hit,
                                    all_flags, cached));
        EXPECT_EQ(hit.face_index, 1u) << cached;
        EXPECT_FLOAT_EQ(hit.distance, reference.distance) << cached;
    }
    // Straight down onto the flat one alone: its face, under the capsule.
    SweepHit flat;
    // A count of 1 leaves only the floor: from the capsule's bottom at -1 down to -4 is 3.
    ASSERT_TRUE(
        sweep_triangles({0, 0, -1}, 10, upright, pose, triangles.data(), 1, flat, all_flags));
    EXPECT_NEAR(flat.distance, 3.0f, 1e-4f);
    expect_near(flat.impact, {0, 0, -4}, 1e-3f, "flat impact");

    // Crossing a triangle where it starts: that hit, however far the others are.
    std::vector<Triangle> crossing = {triangles[0], {{{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}}}};
    SweepHit inside;
    ASSERT_TRUE(
        sweep_triangles({1, 0, 0}, 10, upright, pose, crossing.data(), 2, inside, all_flags));
    EXPECT_EQ(inside.face_index, 1u);
    // The triangle cuts the capsule at its centre. To get clear, the capsule must move half its
    // segment, 0.5, and its radius, 0.5: a depth of 1.
    EXPECT_NEAR(inside.distance, -1.0f, 1e-3f);
    // Up and down are equally short ways out, so the sign of the normal is left open.
    EXPECT_NEAR(std::fabs(inside.normal.z), 1.0f, 1e-3f);
}

TEST(GeometryQuery, SegmentPosesTurnTheXAxisOntoTheSegment) {
    // The second segment runs against the x axis, a half turn for which the cross product of the
    // two directions gives no axis; the last lies along x already and needs no turn.
    const std::pair<Vec3, Vec3> segments[] = {{{0, 0, 0}, {0, 0, 2}},
                                              {{1, 1, 1}, {-1, 1, 1}},
                                              {{0, 0, 0}, {1, 2, 3}},
                                              {{0, 0, 0}, {2, 0, 0}}};
    for (const auto& [p0, p1] : segments) {
        float half;
        Transform pose = transform_from_segment(p0, p1, &half);
        EXPECT_NEAR(half, 0.5f * length(p1 - p0), 1e-6f);
        expect_near(pose.p, (p0 + p1) * 0.5f, 1e-6f, "centre");
        // Tells the two ends apart: a pose turned the wrong way round would pass the checks on
        // centre and length but land on p0.
        expect_near(transform(pose, {half, 0, 0}), p1, 1e-5f, "end");
        EXPECT_TRUE(is_valid(pose));
    }
}

TEST(Distance, SegmentSegmentMatchesSampling) {
    Lcg random;
    for (int i = 0; i < 200; ++i) {
        // Each segment is an origin and an extent, not two end points: its far end is o0 + e0.
        Vec3 o0{random.next(-2, 2), random.next(-2, 2), random.next(-2, 2)};
        Vec3 e0{random.next(-2, 2), random.next(-2, 2), random.next(-2, 2)};
        Vec3 o1{random.next(-2, 2), random.next(-2, 2), random.next(-2, 2)};
        // Every tenth pair is parallel, where the equations for the closest points of two lines
        // have no single solution.
        Vec3 e1 = i % 10 == 0 ? e0 * 0.5f
                              : Vec3{random.next(-2, 2), random.next(-2, 2), random.next(-2, 2)};
        float s, t;
        float squared = distance_segment_segment_squared(o0, e0, o1, e1, &s, &t);
        // The returned fractions must lead to points that really are this far apart, not just come
        // with a correct distance.
        EXPECT_NEAR(squared, length_squared(o0 + e0 * s - (o1 + e1 * t)), 1e-4f);
        float sampled = INFINITY;
        for (int a = 0; a <= 100; ++a)
            for (int b = 0; b <= 100; ++b)
                sampled = std::min(
                    sampled, length_squared(o0 + e0 * (a / 100.0f) - (o1 + e1 * (b / 100.0f))));
        // A sampled minimum can only be at or above the true one, so the result may exceed it by
        // rounding alone. The wider bound below allows for the gaps between samples.
        EXPECT_LE(squared, sampled + 1e-4f) << i;
        EXPECT_GE(squared, sampled - 0.05f) << i;
    }
    // Points and a crossing.
    EXPECT_FLOAT_EQ(distance_segment_segment_squared({0, 0, 0}, {}, {3, 4, 0}, {}), 25.0f);
    EXPECT_FLOAT_EQ(distance_segment_segment_squared({-1, 0, 0}, {2, 0, 0}, {0, -1, 1}, {0, 2, 0}),
                    1.0f);
}

TEST(Distance, SegmentBoxMatchesSampling) {
    Lcg random;
    for (int i = 0; i < 200; ++i) {
        Vec3 p0{random.next(-3, 3), random.next(-3, 3), random.next(-3, 3)};
        Vec3 p1{random.next(-3, 3), random.next(-3, 3), random.next(-3, 3)};
        Vec3 half{random.next(0.2f, 1.5f), random.next(0.2f, 1.5f), random.next(0.2f, 1.5f)};
        // The z of 1 keeps the axis from having zero length, so the quaternion built from it is a
        // unit one.
        Vec3 axis = normalized_or_zero({random.next(-1, 1), random.next(-1, 1), 1});
        float angle = random.next(0, 3);
        Quat q{axis.x * std::sin(angle / 2), axis.y * std::sin(angle / 2),
               axis.z * std::sin(angle / 2), std::cos(angle / 2)};
        Vec3 centre{random.next(-1, 1), 0, 0};
        float s;
        Vec3 on;
        float squared = distance_segment_box_squared(p0, p1, centre, half, q, &s, &on);
        // The fraction s runs from p0 to p1, and the point on the box comes back in world space,
        // so the two can be subtracted directly.
        EXPECT_NEAR(squared, length_squared(p0 + (p1 - p0) * s - on), 1e-4f) << i;
        float sampled = INFINITY;
        for (int a = 0; a <= 400; ++a) {
            // The centre is taken off before turning back into the box's frame. There, clamping
            // gives the nearest point of the box, and a point inside is its own nearest, at
            // distance 0.
            Vec3 p = rotate_inverse(q, p0 + (p1 - p0) * (a / 400.0f) - centre);
            Vec3 clamped{std::clamp(p.x, -half.x, half.x), std::clamp(p.y, -half.y, half.y),
                         std::clamp(p.z, -half.z, half.z)};
            sampled = std::min(sampled, length_squared(p - clamped));
        }
        EXPECT_LE(squared, sampled + 1e-4f) << i;
        EXPECT_GE(squared, sampled - 0.02f) << i;
    }
}

TEST(BoxPruning, GivesEachOverlappingPairOnceAsABruteForceSearchDoes) {
    Lcg random;
    std::vector<Bounds3> boxes;
    for (int i = 0; i < 300; ++i) {
        Vec3 low{random.next(0, 20), random.next(0, 20), random.next(0, 5)};
        Vec3 size{random.next(0.1f, 2), random.next(0.1f, 2), random.next(0.1f, 2)};
        boxes.push_back({low, low + size});
    }
    boxes.push_back(boxes[3]);                                             // the same box twice
    boxes.push_back({boxes[5].maximum, boxes[5].maximum + Vec3{1, 1, 1}}); // touching a corner
    std::set<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t i = 0; i < boxes.size(); ++i)
        for (uint32_t j = i + 1; j < boxes.size(); ++j)
            if (boxes[i].minimum.x <= boxes[j].maximum.x &&
                boxes[j].minimum.x <= boxes[i].maximum.x &&
                boxes[i].minimum.y <= boxes[j].maximum.y &&
                boxes[j].minimum.y <= boxes[i].maximum.y &&
                boxes[i].minimum.z <= boxes[j].maximum.z &&
                boxes[j].minimum.z <= boxes[i].maximum.z)
                expected.insert({i, j});
    // The caller must provide room for one index per box.
    std::vector<uint32_t> order(boxes.size());
    std::set<std::pair<uint32_t, uint32_t>> found;
    size_t calls = 0;
    complete_box_pruning(boxes.data(), uint32_t(boxes.size()), order.data(), PruningAxes{},
                         [&](uint32_t i, uint32_t j) {
                             // Counted apart from the set, which would swallow a pair reported
                             // twice; equal totals show that each pair came once.
                             ++calls;
                             // The first of a pair starts first along x.
                             EXPECT_LE(boxes[i].minimum.x, boxes[j].minimum.x);
                             // Pairs arrive ordered by x, not by index, whereas the expected set
                             // holds the smaller index first.
                             found.insert({std::min(i, j), std::max(i, j)});
                         });
    EXPECT_EQ(calls, found.size());
    EXPECT_EQ(found, expected);
    // The copy of box 3 has index 300 and the box touching box 5 has index 301, as both follow the
    // 300 random ones. Contact alone counts as overlap.
    EXPECT_TRUE(found.count({3, 300}));
    EXPECT_TRUE(found.count({5, 301}));
}

class MeshQueryTest : public test::PhysxTest {};

// Every triangle a sink receives.
struct Gathered final : TriangleSink {
    // Stores a copy, so the triangles can still be read after the query has returned.
    void add(const Triangle& t, uint32_t index) override { found.push_back({index, t}); }
    std::vector<std::pair<uint32_t, Triangle>> found;
};

TEST_F(MeshQueryTest, TrianglesInABoxComeInWorldSpaceFromMeshesAndHeightFields) {
    // A strip of ten unit squares along x, scaled by 2 and moved up by 1.
    std::string text;
    // Vertex 2i lies at y = 0 and vertex 2i + 1 at y = 1, so square i uses vertices 2i to 2i + 3
    // and makes triangles 2i and 2i + 1. Square 2, for example, gives triangle 4 (4 6 7) and
    // triangle 5 (4 7 5).
    for (int i = 0; i <= 10; ++i)
        text += "vertex " + std::to_string(i) + " 0 0\nvertex " + std::to_string(i) + " 1 0\n";
    for (int i = 0; i < 10; ++i)
        text += "triangle " + std::to_string(2 * i) + " " + std::to_string(2 * i + 2) + " " +
                std::to_string(2 * i + 3) + "\ntriangle " + std::to_string(2 * i) + " " +
                std::to_string(2 * i + 3) + " " + std::to_string(2 * i + 1) + "\n";
    std::string blob = data_writer::cook_triangle_mesh(text);
    MemoryInputStream stream(blob.data(), uint32_t(blob.size()));
    TriangleMesh* mesh = physics->create_triangle_mesh(stream);
    ASSERT_NE(mesh, nullptr);
    TriangleMeshGeometry strip{mesh, {{2, 2, 2}, {}}};
    Transform pose;
    pose.p = {0, 0, 1};
    Gathered gathered;
    // The box is in world space, while the mesh has its own scale and pose. The strip ends up at z
    // = 0 * 2 + 1 = 1, inside the box's range from 0 to 2.
    find_overlap_triangles(Geometry(strip), pose, {{5, 0.5f, 0}, {7, 1, 2}}, gathered);
    std::vector<uint32_t> indices;
    for (const auto& [index, t] : gathered.found) {
        indices.push_back(index);
        for (const Vec3& v : t.vertex)
            EXPECT_FLOAT_EQ(v.z, 1.0f);
    }
    // Sorted because only the set of triangles matters here, not the order in which they come.
    std::sort(indices.begin(), indices.end());
    // x from 5 to 7 at scale 2 is squares 2 and 3 (and square 3's end at x = 8).
    EXPECT_EQ(indices, (std::vector<uint32_t>{4, 5, 6, 7}));
    Gathered nothing;
    // The same area from z = 2 upwards, above the strip, so nothing may be gathered.
    find_overlap_triangles(Geometry(strip), pose, {{5, 0.5f, 2}, {7, 1, 3}}, nothing);
    EXPECT_TRUE(nothing.found.empty());
    mesh->release();

    // A 3 x 3 height field, rows along x, columns along z, heights along y: stood up so that its
    // heights run along z.
    std::string samples = data_writer::cook_height_field("row 0 0 0\nrow 0 10 0\nrow 0 0 0\n");
    HeightFieldDesc description;
    description.nb_rows = description.nb_columns = 3;
    description.samples = {cooked_height_field_samples(samples.data(), samples.size(), 3, 3), 4};
    HeightField* field = physics->create_height_field(description);
    ASSERT_NE(field, nullptr);
    // The height scale of 0.1 turns the stored 10 into 1; rows and columns keep a spacing of 1.
    HeightFieldGeometry ground{field, 0.1f, 1.0f, 1.0f};
    Transform standing;
    // A quarter turn about x, again written with half the angle. It takes y onto z and z onto -y,
    // so the query's y from -0.8 to -0.2 falls between columns 0 and 1.
    standing.q = {std::sin(0.7853982f), 0, 0, std::cos(0.7853982f)}; // y onto z
    Gathered cells;
    find_overlap_triangles(Geometry(ground), standing, {{0.2f, -0.8f, -1}, {0.8f, -0.2f, 2}},
                           cells);
    // The box lies within the first cell, which has two triangles, numbered 0 and 1.
    ASSERT_EQ(cells.found.size(), 2u);
    for (const auto& [index, t] : cells.found) {
        EXPECT_LT(index, 2u);
        for (const Vec3& v : t.vertex) {
            // Column z maps onto -y; the middle sample (row 1, column 1) rises 1 along z.
            EXPECT_TRUE(v.y == 0.0f || std::fabs(v.y + 1) < 1e-6f);
            bool middle = std::fabs(v.x - 1) < 1e-6f && std::fabs(v.y + 1) < 1e-6f;
            EXPECT_NEAR(v.z, middle ? 1.0f : 0.0f, 1e-6f);
        }
    }
    field->release();
}

} // namespace
} // namespace korvalin::physx
