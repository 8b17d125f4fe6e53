// Swarms: the step's pulls and pushes on placed boids, the speed cap, the random start, and the
// Swarm table with the indices it refuses.
#include "ai/broadphase_script.h"
#include "ai/flock_script.h"
#include "ai/swarm.h"
#include "foundation/math/random.h"
#include "tests/ai/ai_script_fixture.h"

#include <cmath>
#include <vector>

namespace korvalin::test {
namespace {

// Boids placed at the given positions and velocities (w is set by initialize).
struct Placed {
    std::vector<Vector3> positions, velocities;
    static void place(SwarmVector* position, SwarmVector* velocity, void* user) {
        auto* placed = static_cast<Placed*>(user);
        u32 i = placed->next++;
        *position = {placed->positions[i].x, placed->positions[i].y, placed->positions[i].z, 7};
        *velocity = {placed->velocities[i].x, placed->velocities[i].y, placed->velocities[i].z, 7};
    }
    u32 next = 0;
};

struct SwarmStep : ::testing::Test {
    void make(std::vector<Vector3> positions, std::vector<Vector3> velocities) {
        placed.positions = std::move(positions);
        placed.velocities = std::move(velocities);
        swarm = Swarm(allocator, u32(placed.positions.size()));
        swarm.initialize(Placed::place, &placed);
    }
    ~SwarmStep() override { swarm.destroy(allocator); }

    TestAllocator allocator{"swarm"};
    Placed placed;
    Swarm swarm{allocator, 0};
    SwarmParameters parameters;
};

void expect_near(const Vector3& actual, const Vector3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

TEST_F(SwarmStep, ALoneBoidFeelsOnlyTheTargetPull) {
    make({{0, 0, 0}, {5, 0, 0}}, {{1, 0, 0}, {0, 0, 0}});
    parameters.target = {0, 10, 0};
    swarm.simulate(0.5f, parameters);
    // v + (target - p) x 0.24, the w components included: target w 0, position w 1.
    expect_near(swarm.boid_velocity(0), {1, 2.4f, 0});
    expect_near(swarm.boid_position(0), {0.5f, 1.2f, 0});
    EXPECT_FLOAT_EQ(swarm.velocities()[0].w, 1 - 0.24f);
    EXPECT_FLOAT_EQ(swarm.positions()[0].w, 1 + 0.5f * (1 - 0.24f));
    EXPECT_FALSE(swarm.is_boid_resting(0));
}

TEST_F(SwarmStep, CloseBoidsSeparateBelowHalfAUnitOnly) {
    // The target sits on each boid's own start, so what remains besides the pull toward it is
    // cohesion, alignment (zero velocities) and separation.
    const struct {
        f32 gap;
        f32 separation; // along x on boid 0
    } cases[] = {{0.4f, -0.4f * 0.3f}, {0.5f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        make({{0, 0, 0}, {c.gap, 0, 0}}, {{0, 0, 0}, {0, 0, 0}});
        swarm.simulate(1, parameters);
        // Cohesion pulls by 0.2 of the gap, the target (the origin) pulls boid 0 by nothing.
        EXPECT_NEAR(swarm.boid_velocity(0).x, c.gap * 0.2f + c.separation, 1e-6f);
        swarm.destroy(allocator);
        placed.next = 0;
    }
}

TEST_F(SwarmStep, NoVelocityExceedsTheSpeedLimit) {
    make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{30, 0, 0}, {0, -40, 0}, {0.1f, 0, 0}});
    parameters.target = {100, 100, 0};
    for (int step = 0; step < 5; ++step) {
        swarm.simulate(0.1f, parameters);
        for (u32 i = 0; i < swarm.count; ++i) {
            const SwarmVector& v = swarm.velocities()[i];
            EXPECT_LE(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w), 12.0f + 1e-4f);
        }
    }
}

TEST(SwarmStart, RandomBoidsStartInTheirRangesAtUnitSpeed) {
    TestAllocator allocator{"swarm"};
    seed_global_random(12345);
    Swarm swarm(allocator, 200);
    swarm.initialize(swarm_random_boid, nullptr);
    for (u32 i = 0; i < swarm.count; ++i) {
        Vector3 p = swarm.boid_position(i), v = swarm.boid_velocity(i);
        EXPECT_TRUE(p.x >= -1 && p.x <= 1 && p.y >= -1 && p.y <= 1 && p.z >= 0 && p.z <= 2);
        EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 1, 1e-5f);
        EXPECT_EQ(swarm.positions()[i].w, 1);
        EXPECT_EQ(swarm.resting()[i], 1u);
    }
    // The first boid from the generator's first six draws: z, y, x, then the velocity's z, y, x.
    u32 state = 12345;
    f32 u[6];
    for (f32& draw : u) {
        state = state * 1664525u + 1013904223u;
        draw = f32(state) * 0x1p-32f;
    }
    EXPECT_EQ(swarm.boid_position(0).x, 2 * u[2] - 1);
    EXPECT_EQ(swarm.boid_position(0).z, 2 * u[0]);
    swarm.destroy(allocator);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

struct SwarmScript : AiScriptTest {
    SwarmScript() { register_swarm_script_api(environment, allocator); }
};

TEST_F(SwarmScript, SwarmsStepAndReadBack) {
    ASSERT_EQ(run("s = Swarm(3)\nempty = Swarm(0)\n"
                  "empty:simulate(0.1, Vector3(1, 2, 3))\n"
                  "for i = 1, 3 do s:simulate(1 / 30, Vector3(4, 0, 1)) end"),
              "");
    EXPECT_EQ(eval("s:num_boids() .. ' ' .. empty:num_boids()"), "3 0");
    EXPECT_EQ(eval("Vector3.length(s:boid_velocity(2)) > 0"), "true");
    EXPECT_EQ(eval("Vector3.z(s:boid_position(0)) >= -1"), "true");
    EXPECT_EQ(eval("s:is_boid_resting(1)"), "false");
    expect_refused({
        {"s:boid_position(3)", "Swarm.boid_position: argument 2 must be a boid index of the swarm"},
        {"s:boid_velocity(-1)", "Swarm.boid_velocity: argument 2"},
        {"s:is_boid_resting('x')", "Swarm.is_boid_resting: argument 2"},
        {"empty:boid_position(0)", "Swarm.boid_position: argument 2"},
        {"Swarm.simulate({}, 0.1, Vector3(0, 0, 0))", "Swarm.simulate: argument 1 must be a swarm"},
        {"s:simulate(0.1, 3)", "Swarm.simulate"},
        {"Swarm(-1)", "Swarm: argument 1 must be a boid count of 0 or more"},
    });
    // A collected swarm gives its block back.
    ASSERT_EQ(run("s = nil\nempty = nil"), "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// Each Lua state keeps what its registrars were given: registering the tables in another state
// (another allocator, no job dispatcher) changes nothing for this state's objects, made or freed.
TEST_F(SwarmScript, EachLuaStateMakesAndFreesFromItsOwnAllocator) {
    TestAllocator other_allocator{"other"};
    {
        LuaEnvironment other{default_allocator(), nullptr, LuaEnvironmentSettings()};
        register_swarm_script_api(other, other_allocator);
        register_broadphase_script_api(other, other_allocator);
        register_flock_script_api(other, nullptr, other_allocator);
        ASSERT_EQ(run_lua(other, "s = Swarm(2)\nb = Broadphase(1)"), "");
        EXPECT_NE(run_lua(other, "Flock()").find("no job dispatcher"), std::string::npos);
        u64 other_blocks = other_allocator.live_blocks;
        EXPECT_GT(other_blocks, 0u);

        ASSERT_EQ(run("s = Swarm(3)\nb = Broadphase(1)\nf = Flock()"), "");
        EXPECT_EQ(other_allocator.live_blocks, other_blocks);
        EXPECT_GT(allocator.live_blocks, 0u);
    }
    EXPECT_EQ(other_allocator.live_blocks, 0u) << "closing the other state freed its own";
    ASSERT_EQ(run("s = nil\nb = nil\nf = nil"), "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin::test
