// Flock goals, the neighbour pass, the avoidance job and the ground step.
#include "ai/flock.h"
#include "foundation/math/math_values.h"
#include "tests/ai/expect_vector.h"
#include "tests/ai/navigation_fixture.h"
#include "tests/support/job_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

// The pool is declared before the flock because the flock is built from its jobs; members are
// destroyed in reverse, so the flock goes first.
struct FlockFixture : ::testing::Test {
    JobPool pool{2};
    Flock flock{default_allocator(), pool.jobs};
};

TEST_F(FlockFixture, GoalsGivePreferredVelocities) {
    // Agents stand far apart (different hash cells and far beyond each other's reach).
    u32 on_target = flock.add_agent({0, 0, 0}, 2, 3);
    // A target at the agent's own position has no direction, and must give a zero velocity.
    flock.go_to(on_target, {0, 0, 0});
    u32 half_radius = flock.add_agent({100, 0, 0}, 2, 3);
    // Inside the agent's radius the speed falls with the distance: 1 away with radius 2 gives half
    // of 3, the 1.5 expected below. The agent far, 50 from its target, gets the full 3.
    flock.go_to(half_radius, {101, 0, 0});
    u32 far = flock.add_agent({200, 0, 0}, 2, 3);
    flock.go_to(far, {200, 50, 0});
    u32 close_follower = flock.add_agent({203, 0, 0}, 2, 3); // 3 from far: within 2r = 4
    flock.follow(close_follower, far);
    u32 distant_follower = flock.add_agent({200, -10, 0}, 2, 3);
    flock.follow(distant_follower, far);
    u32 held = flock.add_agent({300, 0, 0}, 2, 3);
    flock.go_to(held, {0, 0, 0});
    // The hold replaces the earlier go_to, so the distant target no longer counts.
    flock.hold(held);
    flock.update(0.1f);
    expect_vector(flock.agent(on_target).preferred_velocity, {0, 0, 0});
    expect_vector(flock.agent(half_radius).preferred_velocity, {1.5f, 0, 0});
    expect_vector(flock.agent(far).preferred_velocity, {0, 3, 0});
    expect_vector(flock.agent(close_follower).preferred_velocity, {0, 0, 0});
    expect_vector(flock.agent(distant_follower).preferred_velocity, {0, 3, 0});
    expect_vector(flock.agent(held).preferred_velocity, {0, 0, 0});
}

TEST_F(FlockFixture, PathsAdvanceAndEndInHold) {
    u32 walker = flock.add_agent({0, 0, 0}, 0.5f, 2);
    u32 path = flock.add_path();
    // The walker stands 0.5 from the point, inside its reach of 1. A step of 0.01 at speed 2
    // covers only about 0.02, so it is the reach that advances the path here, not the walking.
    flock.add_path_point(path, {0.5f, 0, 0}, 1); // reached at once
    flock.add_path_point(path, {0, 0.5f, 0}, 1); // the last, reached after the first
    flock.follow_path(walker, path);
    flock.update(0.01f);
    EXPECT_EQ(flock.agent(walker).goal, GOAL_FOLLOW_PATH);
    EXPECT_EQ(flock.agent(walker).goal_data[1], 1u);
    flock.update(0.01f);
    // Held from this update on, which still heads for the way-point.
    EXPECT_EQ(flock.agent(walker).goal, GOAL_HOLD);
    // The point index stays on the last point when the path ends and does not run past it.
    EXPECT_EQ(flock.agent(walker).goal_data[1], 1u);
    EXPECT_GT(flock.agent(walker).preferred_velocity.y, 1.9f);

    // A path without points, and indices past the agents and paths.
    u32 idle = flock.add_agent({50, 50, 0}, 0.5f, 2);
    flock.follow_path(idle, flock.add_path());
    flock.update(0.01f);
    EXPECT_EQ(flock.agent(idle).goal, GOAL_HOLD);
    // This gives the agent a goal other than hold, so the next check shows that following an
    // unknown agent changes the goal to hold.
    flock.go_to(idle, {60, 50, 0});
    flock.follow(idle, 99);
    EXPECT_EQ(flock.agent(idle).goal, GOAL_HOLD);
    flock.follow_path(idle, 99);
    flock.go_to(99, {0, 0, 0});
    flock.remove_agent(99);
    flock.add_path_point(99, {0, 0, 0}, 1);
    // The calls with index 99 neither start a goal nor add an agent.
    EXPECT_EQ(flock.agent(idle).goal, GOAL_HOLD);
    EXPECT_EQ(flock.agent_count(), 2u);
}

TEST_F(FlockFixture, SeparationPushesOverlappingAgentsApart) {
    struct Case {
        const char* what;
        Vector3 a, b;
        f32 speed_a, speed_b;
        Vector3 a_after, b_after;
    };
    // Radius 1 each: a pair closer than 2 overlaps. Every ordered pair is visited, so each
    // overlapping pair is pushed twice per pass, by at most 0.1 each (0.2 for a lone mover).
    const Case cases[] = {
        {"both move", {0, 0, 0}, {0.5f, 0, 0}, 1, 1, {-0.2f, 0, 0}, {0.7f, 0, 0}},
        {"one cannot", {0, 0, 0}, {0.5f, 0, 0}, 0, 1, {0, 0, 0}, {0.9f, 0, 0}},
        {"at one position", {1, 1, 0}, {1, 1, 0}, 1, 1, {1, 1, 0}, {1, 1, 0}},
        {"apart", {0, 0, 0}, {2.5f, 0, 0}, 1, 1, {0, 0, 0}, {2.5f, 0, 0}},
    };
    // In the first case each of the two visits moves both agents by 0.1, so 0 becomes -0.2 and 0.5
    // becomes 0.7. An agent of speed 0 stays put and the other takes the whole push, 0.2 twice,
    // from 0.5 to 0.9. Agents at one position have no direction to part in and stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Flock f(default_allocator(), pool.jobs);
        f.add_agent(c.a, 1, c.speed_a);
        f.add_agent(c.b, 1, c.speed_b);
        // Calling the pass directly keeps goals and the ground step out of the result.
        f.update_neighbours();
        expect_vector(f.agent(0).position, c.a_after);
        expect_vector(f.agent(1).position, c.b_after);
    }
}

TEST_F(FlockFixture, NeighbourSlotsKeepTheFarthestFirst) {
    for (u32 i = 0; i < 8; ++i)
        flock.add_agent({f32(i), 0, 0}, 0.1f, 1);
    // The spacing of 1 is well above the 0.2 at which two agents overlap, so separation moves none
    // of them and the positions stay exact through the passes.
    for (int pass = 0; pass < 12; ++pass)
        flock.update_neighbours();
    // Agent 7 ends up caching its six nearest others, the farthest in slot 0.
    const FlockAgent& last = flock.agent(7);
    u32 cached[6];
    for (u32 k = 0; k < 6; ++k)
        cached[k] = last.neighbours[k].agent;
    // Agent 0, at distance 7, is the one left out; agent 1, at distance 6, is the farthest kept
    // and so comes first.
    EXPECT_EQ(std::vector<u32>(cached, cached + 6), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
    expect_vector(last.neighbours[0].position, {1, 0, 0});
    EXPECT_FLOAT_EQ(last.neighbours[0].radius, 0.1f);
}

// Neither agent has been given a goal; the first is there only as a neighbour, which must not set
// the other moving.
TEST_F(FlockFixture, AnAgentAtRestStaysAtRest) {
    flock.add_agent({0, 0, 0}, 0.5f, 1);
    u32 resting = flock.add_agent({3, 0, 0}, 0.5f, 1);
    for (int i = 0; i < 5; ++i)
        flock.update(0.1f);
    expect_vector(flock.agent(resting).velocity, {0, 0, 0});
    expect_vector(flock.agent(resting).position, {3, 0, 0});
}

TEST_F(FlockFixture, AgentsReachTheirTargetsWithoutAMeshInThePlane) {
    u32 a = flock.add_agent({0, 0, 5}, 0.5f, 2);
    // The offset of 0.3 in y keeps the two from meeting exactly head on.
    u32 b = flock.add_agent({10, 0.3f, 5}, 0.5f, 2);
    flock.go_to(a, {10, 0, 0});
    flock.go_to(b, {0, 0, 0});
    flock.update(0.1f);
    EXPECT_EQ(flock.agent(a).position.z, 0);
    EXPECT_EQ(flock.agent(b).position.z, 0);
    f32 closest = 100;
    // The 200 steps make 20 seconds, where 10 units at speed 2 need about 5, which leaves time for
    // the detour around each other.
    for (int i = 0; i < 200; ++i) {
        flock.update(0.1f);
        Vector3 d = math::subtract(flock.agent(a).position, flock.agent(b).position);
        closest = std::min(closest, std::sqrt(math::dot(d, d)));
    }
    EXPECT_LT(std::fabs(flock.agent(a).position.x - 10), 0.5f);
    EXPECT_LT(std::fabs(flock.agent(b).position.x), 0.5f);
    // Head on, they pass each other without going through each other.
    EXPECT_GT(closest, 0.7f);
    for (u32 i : {a, b})
        EXPECT_LE(math::length(flock.agent(i).velocity), 2.0f + 0.3f);

    // No time passing leaves the velocities finite.
    flock.update(0);
    for (u32 i : {a, b})
        EXPECT_TRUE(std::isfinite(flock.agent(i).velocity.x));
}

TEST_F(FlockFixture, ANavigationMeshKeepsAgentsOnIt) {
    MeshFixture floor("grid 4 1\n");
    flock.set_navigation_mesh(&floor.mesh);
    u32 a = flock.add_agent({0.5f, 0.5f, 2}, 0.2f, 1);
    EXPECT_EQ(flock.agent(a).polygon, 0u);
    u32 off = flock.add_agent({20, 20, 0}, 0.2f, 1);
    // An agent off the mesh also reads polygon 0, so that value alone does not tell that an agent
    // stands on the first polygon.
    EXPECT_EQ(flock.agent(off).polygon, 0u); // on no polygon
    floor.mesh.set_obstructed(3, true);
    // The target lies beyond the mesh, so only the obstruction at x = 3 stops the walk there; 10
    // seconds at speed 1 are ample for the 2.5 units.
    flock.go_to(a, {10, 0.5f, 0});
    for (int i = 0; i < 100; ++i)
        flock.update(0.1f);
    const FlockAgent& walked = flock.agent(a);
    EXPECT_EQ(walked.polygon, 2u); // stopped at the obstructed polygon
    EXPECT_NEAR(walked.position.x, 3, 1e-4f);
    EXPECT_EQ(walked.position.z, 0);
    expect_vector(walked.up, {0, 0, 1});
}

TEST(Flock, PoolAndSerialRunsAgreeToTheBit) {
    auto run = [](u32 workers) {
        JobPool pool(workers);
        Flock flock(default_allocator(), pool.jobs);
        for (u32 i = 0; i < 300; ++i) {
            // Neighbours stand 0.7 apart with radii of 0.4, so they overlap from the start, and
            // the scattered targets make them cross. Separation and avoidance both have work that
            // could depend on the order of the jobs.
            u32 agent = flock.add_agent({f32(i % 20) * 0.7f, f32(i / 20) * 0.7f, 0}, 0.4f, 1.5f);
            flock.go_to(agent, {f32((i * 7) % 20), f32((i * 3) % 15), 0});
        }
        for (int step = 0; step < 20; ++step)
            flock.update(1 / 30.0f);
        return std::vector<FlockAgent>(flock.agents.begin(), flock.agents.end());
    };
    std::vector<FlockAgent> serial = run(0), pooled = run(3);
    ASSERT_EQ(serial.size(), pooled.size());
    // The comparison takes in every byte of the agents, padding included, so bytes left unset in
    // FlockAgent could fail it even with equal fields.
    EXPECT_EQ(std::memcmp(serial.data(), pooled.data(), serial.size() * sizeof(FlockAgent)), 0);
}

} // namespace
} // namespace korvalin::test
