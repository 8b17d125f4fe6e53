// The Flock table: agents, paths, goals and read-backs through Lua, the indices it refuses, and a
// mesh destroyed under a flock.
#include "ai/navigation_mesh.h"
#include "tests/ai/ai_script_fixture.h"
#include "tests/ai/navigation_fixture.h"

namespace korvalin::test {
namespace {

// Names assigned without local are globals of the fixture's one Lua environment, so f, a and b set
// in this run are still there for the evals below.
TEST_F(AiScriptTest, FlocksAddAgentsAndPathsAndStepThem) {
    ASSERT_EQ(run("f = Flock()\n"
                  "a = Flock.add_agent(f, Vector3(0, 0, 3), 0.5, 2)\n"
                  "b = f:add_agent(Vector3Box(Vector3(20, 0, 0)), 0.5, 2)"),
              "");
    // Indices count from 0 and are joined as text: agent 0, agent 1, then a count of 2.
    EXPECT_EQ(eval("a .. b .. f:num_agents()"), "012");
    // A new agent faces x and stands still.
    EXPECT_EQ(eval("f:agent_speed(a)"), "0");
    EXPECT_EQ(eval("f:agent_radius(a)"), "0.5");
    ASSERT_EQ(run("local q = f:agent_rotation(a)\n"
                  "y_axis = Quaternion.forward(q)\n"
                  "z_axis = Quaternion.up(q)"),
              "");
    EXPECT_EQ(eval("Vector3.distance(y_axis, Vector3(1, 0, 0)) < 1e-5 and "
                   "Vector3.distance(z_axis, Vector3(0, 0, 1)) < 1e-5"),
              "true");
    EXPECT_EQ(eval("f:add_path() .. f:add_path()"), "01");

    // Ten steps of 0.1 make one second, too short for a to cover 5 units at speed 2, so it is
    // still walking when its speed is read. b starts at x = 20 and follows a, so any progress
    // takes its x below 20.
    ASSERT_EQ(run("f:add_path_point(1, Vector3(5, 0, 0), 0.5)\n"
                  "f:follow_path(a, 1)\n"
                  "f:follow(b, a)\n"
                  "for i = 1, 10 do f:update(0.1) end"),
              "");
    // Without a mesh every agent keeps to z = 0; the walker heads along x.
    EXPECT_EQ(eval("Vector3.z(f:agent_position(a))"), "0");
    EXPECT_EQ(eval("Vector3.x(f:agent_position(a)) > 0.1 and f:agent_speed(a) > 0"), "true");
    EXPECT_EQ(eval("Vector3.x(f:agent_position(b)) < 20"), "true");
    EXPECT_EQ(eval("Vector3.x(f:nearby(a, 5)) >= 0"), "true");

    ASSERT_EQ(run("f:remove_agent(b)\nf:hold(a)\nf:go_to(a, Vector3(0, 5, 0))"), "");
    // The count stays 2 after b is removed, and index 0 still takes orders.
    EXPECT_EQ(eval("f:num_agents()"), "2");
}

TEST_F(AiScriptTest, FlocksRefuseIndicesOutOfRange) {
    // With one agent and one path, 0 is the only valid index of each and 1 is the first past the
    // end. The colon call passes f as argument 1, so the agent is argument 2.
    ASSERT_EQ(run("f = Flock()\nf:add_agent(Vector3(0, 0, 0), 1, 1)\nf:add_path()"), "");
    expect_refused({
        {"f:hold(1)", "Flock.hold: argument 2 must be an agent of the flock"},
        {"f:remove_agent(-1)", "Flock.remove_agent: argument 2"},
        {"f:go_to(3, Vector3(0, 0, 0))", "Flock.go_to: argument 2"},
        {"f:follow(0, 1)", "Flock.follow: argument 3 must be an agent of the flock"},
        {"f:agent_position(1)", "Flock.agent_position: argument 2"},
        {"f:nearby(0, 6)", "Flock.nearby: argument 3 must be a neighbour slot from 0 to 5"},
        {"f:follow_path(0, 1)", "Flock.follow_path: argument 3 must be a path of the flock"},
        {"f:add_path_point(1, Vector3(0, 0, 0), 1)", "Flock.add_path_point: argument 2"},
        {"f:set_navigation_mesh(3)", "Flock.set_navigation_mesh: argument 2"},
        {"Flock.update({}, 0.1)", "Flock.update: argument 1 must be a flock"},
    });
}

TEST_F(AiScriptTest, AFlockForgetsAMeshDestroyedUnderIt) {
    // The floor lies at z = 2 because a flock without a mesh keeps its agents at 0; a floor at 0
    // could not show which of the two applies.
    MeshFixture floor("grid 4 1 origin=0,0,2\n");
    set_mesh("floor", floor.mesh);
    ASSERT_EQ(run("merged = NavigationMesh.merge(w, {floor})\n"
                  "f = Flock()\n"
                  "f:set_navigation_mesh(merged)\n"
                  "a = f:add_agent(Vector3(1.5, 0.5, 0), 0.25, 1)\n"
                  "f:update(0.1)"),
              "");
    // On the mesh: the agent stands on the floor at z = 2.
    EXPECT_EQ(eval("Vector3.z(f:agent_position(a))"), "2");
    ASSERT_EQ(run("NavigationMesh.destroy(w, merged)\nf:update(0.1)"), "");
    EXPECT_EQ(eval("Vector3.z(f:agent_position(a))"), "0");
    // nil is accepted as no mesh, even once the mesh has gone, while a number is refused.
    ASSERT_EQ(run("f:set_navigation_mesh(nil)\nf:update(0.1)"), "");
}

} // namespace
} // namespace korvalin::test
