/*
 * Checks the scene's ray casts, overlaps and sweeps: which shapes they return, in what order, and
 * with which distances, normals and flags. Shapes are placed at round coordinates so that expected
 * values follow from simple sums. Multiple-hit queries fill the caller's array and return the
 * count, or -1 when the array is too small. Reading the collected error codes also empties them,
 * so a test that expects exactly one code proves that its other calls reported none.
 */
#include "tests/platform_physx/physx_fixture.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>
#include <vector>

namespace korvalin::test {
namespace {

using physx::Vec3;

// Cubes are left for the fixture's teardown to free; tests keep the returned shape only to compare
// it with the hits.
class SceneQueryTest : public ActorTest {
protected:
    // A static unit cube centred at (x, y, z) whose shape takes the flags and query words.
    physx::Shape* cube(float x, float y, float z, uint32_t flags = 1 | 2,
                       physx::FilterData query = {}) {
        physx::RigidStatic* actor = physics->create_rigid_static(at(x, y, z));
        physx::Shape* shape = actor->create_shape(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, &material,
                                                  1, physx::Transform(), flags);
        shape->set_query_filter_data(query);
        scene->add_actor(*actor);
        return shape;
    }
};

TEST_F(SceneQueryTest, RaysAnswerTheClosestAnyOrEveryShapeInDistanceOrder) {
    // The cubes are made out of distance order, so sorted results cannot come from the order of
    // creation.
    physx::Shape* far = cube(6, 0, 0);
    physx::Shape* near = cube(2, 0, 0);
    physx::Shape* middle = cube(4, 0, 0);
    cube(20, 0, 0); // beyond the ray

    physx::RaycastHit hit;
    ASSERT_TRUE(scene->raycast_single({0, 0, 0}, {1, 0, 0}, 10, located, hit));
    EXPECT_EQ(hit.shape, near);
    // The near face of a cube centred at 2 is at 1.5.
    EXPECT_NEAR(hit.distance, 1.5f, 1e-4f);
    EXPECT_NEAR(hit.impact.x, 1.5f, 1e-4f);
    EXPECT_NEAR(hit.normal.x, -1.0f, 1e-4f);
    // The hit carries the flags asked for plus the blocking one, which the query adds.
    EXPECT_EQ(hit.flags, located | physx::scene_query_blocking_hit);

    physx::SceneQueryHit any;
    ASSERT_TRUE(scene->raycast_any({0, 0, 0}, {1, 0, 0}, 10, any));
    // This query promises no particular shape, so each one within reach is accepted.
    EXPECT_TRUE(any.shape == near || any.shape == middle || any.shape == far);
    EXPECT_FALSE(scene->raycast_any({0, 0, 0}, {-1, 0, 0}, 10, any));

    physx::RaycastHit hits[3];
    // Starting at true shows that the call itself writes false.
    bool blocking = true;
    ASSERT_EQ(scene->raycast_multiple({0, 0, 0}, {1, 0, 0}, 10, located, hits, 3, blocking), 3);
    EXPECT_FALSE(blocking);
    EXPECT_EQ(hits[0].shape, near);
    EXPECT_EQ(hits[1].shape, middle);
    EXPECT_EQ(hits[2].shape, far);
    EXPECT_NEAR(hits[2].distance, 5.5f, 1e-4f);
    // Three hits do not fit into two places, and the result is -1 rather than a shortened count.
    EXPECT_EQ(scene->raycast_multiple({0, 0, 0}, {1, 0, 0}, 10, located, hits, 2, blocking), -1);

    // Only the flags asked for are filled.
    ASSERT_TRUE(scene->raycast_single({0, 0, 0}, {1, 0, 0}, 10, physx::scene_query_distance, hit));
    // The same hit object held 1.5 here from the first cast, so the zero shows that the field was
    // reset.
    EXPECT_EQ(hit.impact.x, 0.0f);
    EXPECT_EQ(hit.flags, physx::scene_query_distance | physx::scene_query_blocking_hit);

    // A direction of zero length is refused as an error, unlike a plain miss.
    EXPECT_FALSE(scene->raycast_single({0, 0, 0}, {0, 0, 0}, 10, located, hit));
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_parameter});
}

// The largest float as a ray's length means "no limit": hits keep their distances.
TEST_F(SceneQueryTest, RaysOfTheLargestLengthKeepExactHitDistances) {
    physx::Shape* near = cube(2, 0, 0);
    cube(5, 0, 0);
    // This is FLT_MAX. Its square overflows to infinity, and adding a few units does not change
    // it, so a distance taken from the ray's far end would lose the hit.
    constexpr float unlimited = 3.4028235e38f;
    physx::RaycastHit hit;
    ASSERT_TRUE(scene->raycast_single({-1, 0, 0}, {1, 0, 0}, unlimited, located, hit));
    EXPECT_EQ(hit.shape, near);
    EXPECT_NEAR(hit.distance, 2.5f, 1e-4f);
    EXPECT_NEAR(hit.impact.x, 1.5f, 1e-4f);
    physx::RaycastHit hits[2];
    bool blocking = false;
    ASSERT_EQ(
        scene->raycast_multiple({-1, 0, 0}, {1, 0, 0}, unlimited, located, hits, 2, blocking), 2);
    // The second cube's face is at 4.5, and the ray starts at -1.
    EXPECT_NEAR(hits[1].distance, 5.5f, 1e-4f);
    physx::SceneQueryHit any;
    EXPECT_FALSE(scene->raycast_any({-1, 0, 0}, {-1, 0, 0}, unlimited, any));
}

// Each row puts one sphere in the ray's path, so a miss can only come from the flags, the kind of
// actor or the words.
TEST_F(SceneQueryTest, AQuerySeesAShapeByItsFlagsItsActorsKindAndItsWords) {
    struct Case {
        uint32_t shape_flags;
        physx::FilterData shape_words;
        bool dynamic;
        uint32_t query_kinds;
        physx::FilterData query_words;
        bool seen;
    };
    const uint32_t both = physx::scene_query_filter_static | physx::scene_query_filter_dynamic;
    // A query whose words are all zero sees a shape whatever its words are. Otherwise a word has
    // to match in the same place: 8 against 8 in the third word is seen, 8 in the first against 8
    // in the third is not.
    const Case cases[] = {
        {1 | 2, {}, false, both, {}, true},
        {2, {}, false, both, {}, true},      // a query shape alone, on the companion
        {1, {}, false, both, {}, false},     // takes no queries
        {4 | 2, {}, false, both, {}, false}, // a trigger
        {1 | 2, {}, false, physx::scene_query_filter_dynamic, {}, false},
        {1 | 2, {}, true, physx::scene_query_filter_dynamic, {}, true},
        {1 | 2, {}, true, physx::scene_query_filter_static, {}, false},
        {1 | 2, {0, 0, 8, 0}, false, both, {0, 0, 8, 0}, true},
        {1 | 2, {0, 0, 8, 0}, false, both, {8, 0, 0, 0}, false}, // words meet only word by word
        {1 | 2, {0, 0, 0, 0}, false, both, {8, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // The two creators return different pointer types; casting one to the base lets the
        // conditional have a single type.
        physx::RigidActor* actor =
            c.dynamic ? static_cast<physx::RigidActor*>(physics->create_rigid_dynamic(at(3, 0, 0)))
                      : physics->create_rigid_static(at(3, 0, 0));
        physx::Shape* shape = actor->create_shape(physx::SphereGeometry{1.0f}, &material, 1,
                                                  physx::Transform(), c.shape_flags);
        shape->set_query_filter_data(c.shape_words);
        scene->add_actor(*actor);
        physx::SceneQueryFilterData filter{c.query_words, c.query_kinds};
        physx::RaycastHit hit;
        bool seen = scene->raycast_single({0, 0, 0}, {1, 0, 0}, 10, located, hit, filter);
        EXPECT_EQ(seen, c.seen) << "case " << (&c - cases);
        if (seen) {
            // A query-only shape must also be reported as the shape that was created here.
            EXPECT_EQ(hit.shape, shape);
        }
        // All rows use the same spot, so a sphere left behind would be hit by the next row's ray.
        actor->release();
    }
}

TEST_F(SceneQueryTest, OverlapsFindTheShapesTheGeometryReallyMeets) {
    // Its near face is at x = 0.7, inside the sphere of radius 1.
    physx::Shape* touched = cube(1.2f, 0, 0);
    cube(0, 2.2f, 0.0f);                          // only its bounds are near a sphere of radius 1
    // Its nearest edge is at (0.8, 0.8), about 1.13 from the origin: outside the sphere, though
    // their bounds overlap, but inside a box that reaches 1 along both axes.
    physx::Shape* box_only = cube(1.3f, 1.3f, 0); // met by the box, not by the sphere
    physx::Shape* hits[4];
    physx::SphereGeometry sphere{1.0f};

    ASSERT_EQ(scene->overlap_multiple(sphere, physx::Transform(), hits, 4), 1);
    EXPECT_EQ(hits[0], touched);
    physx::Shape* any = nullptr;
    EXPECT_TRUE(scene->overlap_any(sphere, physx::Transform(), any));
    EXPECT_EQ(any, touched);
    EXPECT_FALSE(scene->overlap_any(sphere, at(0, -5, 0), any));

    physx::BoxGeometry box{{1, 1, 1}};
    ASSERT_EQ(scene->overlap_multiple(box, physx::Transform(), hits, 4), 2);
    // The order of overlaps is not promised, so both places are checked.
    EXPECT_TRUE(hits[0] == box_only || hits[1] == box_only);
    EXPECT_EQ(scene->overlap_multiple(box, physx::Transform(), hits, 1), -1);

    // It reaches from -3.2 to 3.2 along x but only 0.2 to the side, while the diagonal cube begins
    // at y = 0.8.
    physx::CapsuleGeometry capsule{0.2f, 3.0f}; // along x, through the first cube only
    ASSERT_EQ(scene->overlap_multiple(capsule, physx::Transform(), hits, 4), 1);
    EXPECT_EQ(hits[0], touched);

    // A plane is not accepted as the geometry of an overlap query, and it gives the single error
    // expected below.
    EXPECT_FALSE(scene->overlap_any(physx::Geometry::plane(), physx::Transform(), any));
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_parameter});
}

TEST_F(SceneQueryTest, SweepsReportInitialOverlapsOnlyWhenAskedAndSkipThemOtherwise) {
    physx::Shape* start_in = cube(0, 0, 0);
    physx::Shape* below = cube(0, 0, -3);
    physx::SphereGeometry sphere{0.5f};
    physx::Transform start = at(0, 0, 0.8f); // 0.2 deep in the first cube

    physx::SweepHit hits[4];
    bool blocking = true;
    ASSERT_EQ(scene->sweep_multiple(sphere, start, {0, 0, -1}, 10, located, hits, 4, blocking), 1);
    EXPECT_EQ(hits[0].shape, below);
    // The sphere's lowest point starts at 0.3 and the lower cube's top is at -2.5, which is 2.8 of
    // travel.
    EXPECT_NEAR(hits[0].distance, 0.8f + 2.5f - 0.5f, 1e-3f);
    EXPECT_NEAR(hits[0].normal.z, 1.0f, 1e-3f);
    EXPECT_NEAR(hits[0].impact.z, -2.5f, 1e-3f);

    physx::SceneQueryFlags with_overlap =
        located | physx::scene_query_initial_overlap | physx::scene_query_initial_overlap_keep;
    // The overlap now counts as a hit. Its distance is negative, so it sorts before the cube
    // below.
    ASSERT_EQ(scene->sweep_multiple(sphere, start, {0, 0, -1}, 10, with_overlap, hits, 4, blocking),
              2);
    EXPECT_EQ(hits[0].shape, start_in);
    // For an initial overlap the distance is the penetration depth, negated.
    EXPECT_NEAR(hits[0].distance, -0.2f, 1e-3f);
    EXPECT_NEAR(hits[0].normal.z, 1.0f, 1e-3f); // out of the cube's top
    EXPECT_EQ(hits[1].shape, below);
    EXPECT_EQ(scene->sweep_multiple(sphere, start, {0, 0, -1}, 10, with_overlap, hits, 1, blocking),
              -1);

    physx::SweepHit hit;
    // The closest hit is the overlap, as -0.2 is less than 2.8; without the overlap flags the next
    // call passes through to the cube below.
    ASSERT_TRUE(scene->sweep_single(sphere, start, {0, 0, -1}, 10, with_overlap, hit));
    EXPECT_EQ(hit.shape, start_in);
    ASSERT_TRUE(scene->sweep_single(sphere, start, {0, 0, -1}, 10, located, hit));
    EXPECT_EQ(hit.shape, below);

    // Boxes and capsules sweep too; a rotated box by its rotated extent.
    physx::Transform turned{{0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, {-5, 0, 0}};
    // The quarter turn about z swaps the half extents 1 and 0.25, so the box reaches 0.25 ahead
    // and travels 4.25. Ignoring the turn would give 3.5.
    ASSERT_TRUE(scene->sweep_single(physx::BoxGeometry{{1, 0.25f, 0.25f}}, turned, {1, 0, 0}, 10,
                                    located, hit));
    EXPECT_EQ(hit.shape, start_in);
    EXPECT_NEAR(hit.distance, 5 - 0.5f - 0.25f, 1e-3f);
    EXPECT_NEAR(hit.normal.x, -1.0f, 1e-3f);
    // The capsule lies along its direction of travel, so its reach is the half length plus the
    // radius, 1.25.
    ASSERT_TRUE(scene->sweep_single(physx::CapsuleGeometry{0.25f, 1.0f}, at(-5, 0, 0), {1, 0, 0},
                                    10, located, hit));
    EXPECT_NEAR(hit.distance, 5 - 0.5f - 1.25f, 1e-3f);
}

TEST_F(SceneQueryTest, RaysAndSweepsMeetTriangleMeshesOfAnyScale) {
    std::string quad =
        data_writer::cook_triangle_mesh("vertex 0 0 0\nvertex 2 0 0\nvertex 2 2 0\nvertex 0 2 0\n"
                                        "triangle 0 1 2\ntriangle 0 2 3\n");
    // The stream reads out of quad's bytes, so the string has to stay alive while the mesh is
    // made.
    physx::MemoryInputStream stream(quad.data(), quad.size());
    physx::TriangleMesh* mesh = physics->create_triangle_mesh(stream);
    // The same quad at unit scale under x = 0..2 and, scaled by 3, under x = 10..16.
    const float scales[] = {1.0f, 3.0f};
    for (float scale : scales) {
        physx::RigidStatic* floor = physics->create_rigid_static(at(scale == 1 ? 0 : 10, 0, 0));
        floor->create_shape(physx::TriangleMeshGeometry{mesh, {{scale, scale, 1}, {}}}, &material,
                            1, physx::Transform());
        scene->add_actor(*floor);
    }
    // x = 15 is 5 units into the scaled quad, past the 2 units it would cover unscaled, so a hit
    // there proves that the scale is applied.
    for (float x : {1.0f, 15.0f}) {
        physx::RaycastHit ray;
        ASSERT_TRUE(scene->raycast_single({x, 1, 5}, {0, 0, -1}, 10, located, ray)) << x;
        EXPECT_NEAR(ray.distance, 5.0f, 1e-4f) << x;
        physx::SweepHit sweep;
        ASSERT_TRUE(scene->sweep_single(physx::SphereGeometry{0.5f}, at(x, 1, 5), {0, 0, -1}, 10,
                                        located, sweep))
            << x;
        EXPECT_NEAR(sweep.distance, 4.5f, 1e-3f) << x;
        // Only the size of z is checked, so a normal facing either way passes.
        EXPECT_NEAR(std::fabs(sweep.normal.z), 1.0f, 1e-3f) << x;
    }
    physx::RaycastHit between;
    // x = 5 lies in the gap between the quads, which end at 2 and begin again at 10.
    EXPECT_FALSE(scene->raycast_single({5, 1, 5}, {0, 0, -1}, 10, located, between));
    mesh->release(); // the shapes hold it until their actors go with the physics object
}

TEST_F(SceneQueryTest, AQueryDuringAStepSeesWhereTheStepLeftTheBodies) {
    physx::RigidDynamic* ball = dropped(physx::SphereGeometry{0.5f}, 0.0f);
    ball->set_linear_velocity({0, 0, 60}); // one step of 1/60 s lifts it by about 1
    // The step is started and left unfetched, so the query below runs while it is pending.
    scene->simulate(1.0f / 60.0f);
    physx::RaycastHit hit;
    ASSERT_TRUE(scene->raycast_single({0, 0, 10}, {0, 0, -1}, 20, located, hit));
    // The ball's top is at its new centre, about 1, plus the radius 0.5; the old pose would give
    // 0.5.
    EXPECT_NEAR(hit.impact.z, 1.5f, 0.05f);
    EXPECT_TRUE(scene->step_pending()); // the fetch is still the caller's
    // The body's own pose does not change until the fetch, so until then it differs from what
    // queries see.
    EXPECT_NEAR(ball->global_pose().p.z, 0.0f, 1e-6f);
    scene->fetch_results(true);
    EXPECT_NEAR(ball->global_pose().p.z, 1.0f, 0.05f);
}

} // namespace
} // namespace korvalin::test
