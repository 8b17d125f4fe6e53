// The NavigationMesh table: queries, searches, funnels, obstruction, merges into the world's
// list and the arguments it refuses.
#include "ai/navigation_mesh.h"
#include "foundation/math/matrix_translation.h"
#include "tests/ai/ai_script_fixture.h"
#include "tests/ai/navigation_fixture.h"
#include "tests/support/log_capture.h"
#include "world/world.h"

namespace korvalin::test {
namespace {

Matrix4x4 shifted(f32 x) {
    Matrix4x4 pose = Matrix4x4::identity();
    set_translation(pose, {x, 0, 0});
    return pose;
}

struct NavigationMeshScriptTest : AiScriptTest {
    NavigationMeshScriptTest() {
        set_mesh("strip", strip.mesh);
        set_mesh("triangle", triangle.mesh);
    }

    // Four unit squares in a row along x: polygons 0 to 3.
    MeshFixture strip{"grid 4 1\n"};
    MeshFixture triangle{"vertex 0,0,0\nvertex 1,0,0\nvertex 0,1,0\nvertex 1,1,0\n"
                         "polygon 0 1 2\npolygon 1 3 2\n"};
};

TEST_F(NavigationMeshScriptTest, QueriesAnswerInPolygonsAndPositions) {
    const std::pair<const char*, const char*> cases[] = {
        {"NavigationMesh.find_polygon(strip, Vector3(2.5, 0.5, 0))", "2"},
        {"select('#', NavigationMesh.find_polygon(strip, Vector3(9, 0.5, 0)))", "0"},
        {"NavigationMesh.find_nearest_polygon(strip, Vector3(9, 0.5, 0))", "3"},
        {"NavigationMesh.num_polygons(strip) .. ' ' .. NavigationMesh.num_vertices(strip)", "4 10"},
        {"Vector3.x(NavigationMesh.vertex(strip, 4))", "4"},
        {"table.concat({NavigationMesh.polygon_vertices(strip, 1)}, ' ')", "1 2 7 6"},
        {"select(2, NavigationMesh.constrain_to_polygon(strip, Vector3(1.5, 2, 0), 1))", "true"},
        {"Vector3.y(NavigationMesh.constrain_to_polygon(strip, Vector3(1.5, 2, 0), 1))", "1"},
        {"Vector3.z(NavigationMesh.project_to_polygon(strip, Vector3(1.5, 0.5, 3), 1))", "0"},
        // Stepping over into polygon 2: the new polygon, its up normal, not pulled back.
        {"select(3, NavigationMesh.update_polygon(strip, Vector3(2.05, 0.5, 1), 1))", "2"},
        {"Vector3.z(select(2, NavigationMesh.update_polygon(strip, Vector3(2.05, 0.5, 1), 1)))",
         "1"},
        {"select(4, NavigationMesh.update_polygon(strip, Vector3(2.05, 0.5, 1), 1))", "false"},
    };
    for (const auto& [expression, expected] : cases)
        EXPECT_EQ(eval(expression), expected) << expression;

    // A triangle with one open edge per slot it leaves open: three results, nil among them.
    EXPECT_EQ(eval("select('#', NavigationMesh.polygon_neighbors(triangle, 0))"), "3");
    EXPECT_EQ(eval("table.concat({tostring((NavigationMesh.polygon_neighbors(triangle, 0))), "
                   "tostring(select(2, NavigationMesh.polygon_neighbors(triangle, 0))), "
                   "tostring(select(3, NavigationMesh.polygon_neighbors(triangle, 0)))}, ' ')"),
              "nil 1 nil");

    ASSERT_EQ(run("NavigationMesh.set_obstructed(strip, 2, false)"), "");
    EXPECT_EQ(eval("NavigationMesh.is_obstructed(strip, 2)"), "false");
    ASSERT_EQ(run("NavigationMesh.set_obstructed(strip, 2, true)"), "");
    EXPECT_EQ(eval("NavigationMesh.is_obstructed(strip, 2)"), "true");
    EXPECT_TRUE(strip.mesh.is_obstructed(2));
}

TEST_F(NavigationMeshScriptTest, SearchFormsAndPartialSearches) {
    auto corridor = [&](const std::string& call) {
        return eval("table.concat(" + call + ", ' ')");
    };
    EXPECT_EQ(corridor("NavigationMesh.search(strip, 2, 2)"), "2");
    EXPECT_EQ(corridor("NavigationMesh.search(strip, 0, 3)"), "0 1 2 3");
    EXPECT_EQ(corridor("NavigationMesh.search(strip, Vector3(0.5, 0.5, 0), Vector3(2.5, 0.5, 0))"),
              "0 1 2");
    // One end off the mesh: no search at all.
    EXPECT_EQ(corridor("NavigationMesh.search(strip, Vector3(0.5, 0.5, 0), Vector3(9, 0.5, 0))"),
              "");
    // Explicit points, with a spare factor that changes nothing.
    EXPECT_EQ(corridor("NavigationMesh.search(strip, 0, Vector3(0.5, 0.5, 0), 3, "
                       "Vector3(3.5, 0.5, 0), 2.0)"),
              "0 1 2 3");
    // An iteration limit of 1 closes the start only: not reached, so nothing.
    EXPECT_EQ(corridor("NavigationMesh.search(strip, 0, 3, 1.1, 1)"), "");
    // Partial: towards a point off the mesh, to the polygon that came closest; from a polygon.
    EXPECT_EQ(corridor("NavigationMesh.partial_search(strip, Vector3(0.5, 0.5, 0), "
                       "Vector3(9, 0.5, 0))"),
              "0 1 2 3");
    EXPECT_EQ(corridor("NavigationMesh.partial_search(strip, 1, Vector3(0.5, 0.5, 0))"), "1 0");
    EXPECT_EQ(corridor("NavigationMesh.partial_search(strip, Vector3(9, 9, 0), "
                       "Vector3(0.5, 0.5, 0))"),
              "");
    strip.mesh.set_obstructed(2, true);
    EXPECT_EQ(corridor("NavigationMesh.search(strip, 0, 3)"), "");
    EXPECT_EQ(corridor("NavigationMesh.partial_search(strip, 0, Vector3(3.5, 0.5, 0))"), "0 1");
}

TEST_F(NavigationMeshScriptTest, FunnelsGiveEdgeEndsThenEdgeStarts) {
    auto lists = [&](const std::string& corridor) {
        return eval("(function() local a, b = NavigationMesh.funnel(strip, " + corridor +
                    ") if a == nil then return 'none' end return table.concat(a, ' ') .. '|' .. "
                    "table.concat(b, ' ') end)()");
    };
    // Crossing from 0 to 1 and 1 to 2 over their shared right edges (bottom to top).
    EXPECT_EQ(lists("{0, 1, 2}"), "6 7|1 2");
    EXPECT_EQ(lists("{2}"), "|");
    EXPECT_EQ(lists("{}"), "|");
    EXPECT_EQ(lists("{0, 2}"), "none");
}

TEST_F(NavigationMeshScriptTest, MergesJoinTheWorldListUntilDestroyed) {
    MeshFixture near("grid 1 1\n", shifted(4.09f)), far("grid 1 1\n", shifted(4.11f));
    set_mesh("near", near.mesh);
    set_mesh("far", far.mesh);
    ASSERT_EQ(run("a = NavigationMesh.merge(w, {strip, near})\n"
                  "b = NavigationMesh.merge(w, {strip, far})\n"
                  "c = NavigationMesh.merge(w, {strip, far}, 0.2)"),
              "");
    World& world = *kit.world;
    ASSERT_EQ(world.navigation_mesh_list().size(), 3u);
    // Welded with 0.1 when no tolerance is given: near's square borders the strip's end.
    EXPECT_EQ(eval("select(4, NavigationMesh.polygon_neighbors(a, 4))"), "3");
    EXPECT_EQ(eval("select(4, NavigationMesh.polygon_neighbors(b, 4))"), "nil");
    EXPECT_EQ(eval("select(4, NavigationMesh.polygon_neighbors(c, 4))"), "3");
    EXPECT_EQ(eval("NavigationMesh.find_polygon(a, Vector3(4.5, 0.5, 0))"), "4");

    // A mesh that is not the world's is left alone; a merged one leaves the list, keeping the
    // order of the others, and its handle then reads as no mesh.
    ASSERT_EQ(run("NavigationMesh.destroy(w, strip)\nNavigationMesh.destroy(w, b)"), "");
    EXPECT_EQ(strip.mesh.polygon_count(), 4u);
    ASSERT_EQ(world.navigation_mesh_list().size(), 2u);
    EXPECT_EQ(eval("NavigationMesh.num_polygons(c)"), "5");
    expect_refused({{"NavigationMesh.num_polygons(b)", "argument 1 must be a navigation mesh"}});
    // The two still listed go with the world (the address sanitizer sees any leak).
}

TEST_F(NavigationMeshScriptTest, RefusesWhatIsNoMeshOrIndex) {
    expect_refused({
        {"NavigationMesh.num_polygons(w)", "NavigationMesh.num_polygons: argument 1 must be a "
                                           "navigation mesh"},
        {"NavigationMesh.find_polygon(Vector3(1, 2, 3), Vector3(1, 2, 3))",
         "NavigationMesh.find_polygon: argument 1"},
        {"NavigationMesh.find_polygon(strip, 3)", "NavigationMesh.find_polygon: argument 2"},
        {"NavigationMesh.set_obstructed(strip, 4, true)",
         "NavigationMesh.set_obstructed: argument 2 must be a polygon index of the mesh"},
        {"NavigationMesh.is_obstructed(strip, -1)", "NavigationMesh.is_obstructed: argument 2"},
        {"NavigationMesh.polygon_vertices(strip, 70000)",
         "NavigationMesh.polygon_vertices: argument 2"},
        {"NavigationMesh.polygon_neighbors(strip, 'x')",
         "NavigationMesh.polygon_neighbors: argument 2"},
        {"NavigationMesh.vertex(strip, 10)",
         "NavigationMesh.vertex: argument 2 must be a vertex index of the mesh"},
        {"NavigationMesh.update_polygon(strip, Vector3(0, 0, 0), 4)",
         "NavigationMesh.update_polygon: argument 3"},
        {"NavigationMesh.search(strip, 0, 4)", "NavigationMesh.search: argument 3"},
        {"NavigationMesh.search(strip, 0, Vector3(0, 0, 0), 9, Vector3(0, 0, 0))",
         "NavigationMesh.search: argument 4"},
        {"NavigationMesh.partial_search(strip, 5, Vector3(0, 0, 0))",
         "NavigationMesh.partial_search: argument 2"},
        {"NavigationMesh.funnel(strip, {0, 4})",
         "NavigationMesh.funnel: argument 2 must be a table of polygon indices of the mesh"},
        {"NavigationMesh.funnel(strip, 0)", "NavigationMesh.funnel: argument 2"},
        {"NavigationMesh.merge(strip, {strip})",
         "NavigationMesh.merge: argument 1 must be a world"},
        {"NavigationMesh.merge(w, {strip, 3})",
         "NavigationMesh.merge: argument 2 must be a table of navigation meshes"},
        {"NavigationMesh.destroy(w, 3)", "NavigationMesh.destroy: argument 2"},
    });
    EXPECT_TRUE(kit.world->navigation_mesh_list().empty());
}

} // namespace
} // namespace korvalin::test
