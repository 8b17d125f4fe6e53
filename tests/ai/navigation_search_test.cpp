// A* corridors and portals over meshes the data writer makes.
#include "tests/ai/navigation_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalin::test {
namespace {

// Four unit squares in a row along x: polygon i is [i, i+1] x [0, 1]. Vertices 0 to 4 run along
// y = 0, 5 to 9 along y = 1.
const char* strip_text = "grid 4 1\n";

std::vector<i32> as_vector(const Array<i32>& corridor) {
    return std::vector<i32>(corridor.begin(), corridor.end());
}

TEST(NavigationSearch, FindsCorridorsFullyOrPartially) {
    struct Case {
        const char* what;
        i32 start, goal;
        i32 obstructed; // -1: none
        u32 iteration_limit;
        f32 cost_limit;
        bool reached;
        std::vector<i32> corridor;
    };
    const f32 no_limit = 3.4028235e38f;
    const Case cases[] = {
        {"along the strip", 0, 3, -1, 100, no_limit, true, {0, 1, 2, 3}},
        {"back along it", 3, 1, -1, 100, no_limit, true, {3, 2, 1}},
        {"start is goal", 2, 2, -1, 100, no_limit, true, {2}},
        // Never entered: the corridor ends at the polygon whose entry lies nearest the goal.
        {"an obstructed goal", 0, 3, 3, 100, no_limit, false, {0, 1, 2}},
        {"an obstructed start", 0, 3, 0, 100, no_limit, true, {0, 1, 2, 3}},
        {"an obstruction on the way", 0, 3, 1, 100, no_limit, false, {0}},
        {"one iteration", 0, 3, -1, 1, no_limit, false, {0}},
        // Neighbours cost 0.5 from the start: they are closed without being expanded.
        {"a cost limit below every neighbour", 0, 3, -1, 100, 0.1f, false, {0}},
        // Costs 0, 0.5, 1.5 and 2.5 over the entry points: polygon 3 is not expanded.
        {"no goal within a cost limit", 0, -1, -1, 0xFFFFFFFFu, 1.5f, false, {0, 1, 2}},
        {"no goal", 0, -1, -1, 0xFFFFFFFFu, no_limit, false, {0, 1, 2, 3}},
        {"no iterations", 0, 3, -1, 0, no_limit, false, {}},
        {"a negative cost limit", 2, 2, -1, 100, -1, false, {}},
        {"a start past the mesh", 4, 0, -1, 100, no_limit, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeshFixture f(strip_text);
        f.mesh.set_obstructed(c.obstructed, true);
        SearchParameters parameters;
        parameters.iteration_limit = c.iteration_limit;
        parameters.cost_limit = c.cost_limit;
        Array<i32> corridor(default_allocator());
        // Towards no polygon the goal point is past the far end of the strip.
        Vector3 goal_point = c.goal < 0 ? Vector3{3.5f, 0.5f, 0} : f.mesh.polygon_center(c.goal);
        EXPECT_EQ(f.mesh.search(c.start, f.mesh.polygon_center(c.start), c.goal, goal_point,
                                parameters, corridor),
                  c.reached);
        EXPECT_EQ(as_vector(corridor), c.corridor);
    }
}

TEST(NavigationSearch, SearchesAreIndependentAndAppend) {
    MeshFixture f(strip_text);
    Array<i32> corridor(default_allocator());
    f.mesh.set_obstructed(2, true);
    EXPECT_FALSE(f.mesh.search_polygons(0, 3, {}, corridor));
    EXPECT_EQ(as_vector(corridor), (std::vector<i32>{0, 1}));
    // The records of the first search are stale for the second, which appends to what is there.
    f.mesh.set_obstructed(2, false);
    EXPECT_TRUE(f.mesh.search_polygons(1, 3, {}, corridor));
    EXPECT_EQ(as_vector(corridor), (std::vector<i32>{0, 1, 1, 2, 3}));
    EXPECT_EQ(f.mesh.search_stamp, 2u);
    // Entry points are portal midpoints, in the local frame.
    const SearchRecord& record = f.mesh.search_records[3];
    EXPECT_EQ(record.parent, 2);
    EXPECT_FLOAT_EQ(record.cost, 2.0f);
    EXPECT_FLOAT_EQ(record.entry.x, 3.5f); // the goal's entry is the goal point
    EXPECT_FLOAT_EQ(f.mesh.search_records[2].entry.x, 2.0f);
}

// Four squares: 0 and 1 below, 2 and 3 above. From near the top of polygon 0 towards a point far
// below and to the right, polygon 1 is expanded first and enters 3 through their shared edge;
// then 2, cheaper to reach, relaxes 3 through its own edge, yet 3 keeps the entry it got first.
TEST(NavigationSearch, AnEntryPointOutlivesALaterRelaxation) {
    MeshFixture f("grid 2 2\n");
    SearchParameters parameters;
    parameters.iteration_limit = 3;
    Array<i32> corridor(default_allocator());
    EXPECT_FALSE(f.mesh.search(0, {0.5f, 0.9f, 0}, -1, {2, -5, 0}, parameters, corridor));
    EXPECT_EQ(as_vector(corridor), (std::vector<i32>{0, 1}));
    const SearchRecord& entered = f.mesh.search_records[3];
    EXPECT_EQ(entered.parent, 2);
    EXPECT_NEAR(entered.cost, 1.1f, 1e-5f);
    EXPECT_FLOAT_EQ(entered.entry.x, 1.5f); // the middle of 1's edge, not of 2's
    EXPECT_FLOAT_EQ(entered.entry.y, 1.0f);
    EXPECT_FALSE(entered.closed);
}

TEST(NavigationSearch, FunnelGivesThePortalsOfACorridor) {
    MeshFixture f(strip_text);
    Array<u32> first(default_allocator()), second(default_allocator());
    const i32 corridor[] = {0, 1, 2};
    ASSERT_EQ(f.mesh.funnel(corridor, 3, first, second), 2);
    // Taken from the polygon being left: each shared edge runs from y = 0 up to y = 1.
    EXPECT_EQ(std::vector<u32>(first.begin(), first.end()), (std::vector<u32>{6, 7}));
    EXPECT_EQ(std::vector<u32>(second.begin(), second.end()), (std::vector<u32>{1, 2}));
    const i32 backwards[] = {2, 1};
    ASSERT_EQ(f.mesh.funnel(backwards, 2, first, second), 1);
    EXPECT_EQ(first[0], 2u);
    EXPECT_EQ(second[0], 7u);

    EXPECT_EQ(f.mesh.funnel(corridor, 1, first, second), 0);
    EXPECT_EQ(f.mesh.funnel(corridor, 0, first, second), 0);
    const i32 apart[] = {0, 1, 3};
    EXPECT_EQ(f.mesh.funnel(apart, 3, first, second), -1);
    EXPECT_EQ(first[0], 6u); // the portal before the gap is written
    const i32 outside[] = {0, 9};
    EXPECT_EQ(f.mesh.funnel(outside, 2, first, second), -1);
}

} // namespace
} // namespace korvalin::test
