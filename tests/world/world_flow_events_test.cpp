/*
 * Checks how the world delays flow inputs and drops them when their owner goes away. An input with
 * a positive delay waits as a timer until world time has passed its due time, and one with a zero
 * or negative delay goes into a ring. run_queued_flow_events drains the ring, while
 * run_due_flow_events, which the fixture's step() calls after moving the time, runs due timers and
 * then the ring. The tests queue inputs to relay nodes and read the recorder nodes that ran.
 */
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "tests/script/flow_fixture.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/world/level_fixture.h"
#include "world/level.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalin::world_flow_events_test {
namespace {

using namespace test::flow;
using Runs = std::vector<u32>;

// An input to node 2k + 1 runs recorder node 2k: inputs show up as the even node indices.
const char* inputs =
    "node 1\nnode relay list=0\nnode 1\nnode relay list=2\nnode 1\nnode relay list=4\n";

struct FlowQueue : ::testing::Test {
    FlowQueue() {
        kit.add_unit("units/crate", "node root\n");
        kit.log.take();
    }
    // Without a unit the context has owner 0 and the level's state; with one it has the unit's
    // owner value and state. The state pointers refer to fixture members, so a context must not
    // outlive the test.
    FlowInstance context_of(Unit* unit) {
        FlowInstance context = graph.context(unit ? unit_owner(*unit) : 0);
        context.owner_state = unit ? &unit_state : &level_state;
        return context;
    }
    // World time moves on by delta, then the due inputs run.
    void step(f32 delta) {
        world.set_elapsed_time(world.elapsed_time() + delta);
        world.run_due_flow_events();
    }

    test::WorldKit kit;
    World& world = *kit.world;
    // Inputs to nodes 1, 3 and 5 show up as runs 0, 2 and 4.
    Graph graph{inputs};
    RunRecorder recorder;
    LuaReferenceTable unit_state;
    LuaReferenceTable level_state;
};

TEST_F(FlowQueue, TimersFireStrictlyAfterTheirDueTimeInDueOrder) {
    FlowInstance level = context_of(nullptr);
    world.queue_flow_event(2.0f, &level, 3);
    world.queue_flow_event(1.0f, &level, 1);
    world.queue_flow_event(1.5f, &level, 5);
    step(1.0f); // due exactly now: waits
    EXPECT_EQ(RunRecorder::runs(), Runs{});
    step(0.25f);
    EXPECT_EQ(RunRecorder::runs(), Runs{0});
    // Time is now 3.25, past both remaining timers. They run by due time and not in queue order:
    // 1.5 records 4, then 2.0 records 2.
    step(2.0f);
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 4, 2}));
    EXPECT_EQ(world.pending_flow_timer_count(), 0u);
}

TEST_F(FlowQueue, ZeroAndNegativeDelaysRunInTheRingInOrderWithTheirFollowers) {
    // Static because the lambda below is stored in the node table and captures nothing, so it can
    // reach the world and the context only this way.
    static World* queueing_world;
    static FlowInstance queued_context;
    queueing_world = &world;
    // This context belongs to the fixture's graph, not to the queueing graph below, so node 5 here
    // leads to recorder 4.
    queued_context = context_of(nullptr);
    // Type 2 queues an input for node 5 with delay 0 while it runs.
    FlowNodeEntry saved = flow_node_table[2];
    // The node table is shared by all graphs, so the entry is put back at the end. Keep ASSERT
    // checks out of this stretch: they return early and would leave the table changed.
    flow_node_table[2].run = [](FlowInstance&, const u8*, u32) {
        queueing_world->queue_flow_event(0.0f, &queued_context, 5);
    };
    Graph queueing(
        "node 1\nnode relay list=0,2\nnode 2\nnode 1\nnode relay list=3\nnode relay list=4\n");
    FlowInstance context = queueing.context();
    context.owner_state = &level_state;
    world.queue_flow_event(0.0f, &context, 1);
    // A negative delay is treated like zero: it joins the ring behind the first input and makes no
    // timer.
    world.queue_flow_event(-1.0f, &context, 4);
    EXPECT_EQ(world.pending_flow_timer_count(), 0u);
    EXPECT_EQ(world.queued_flow_event_count(), 2u);
    world.run_queued_flow_events();
    // Node 1 runs 0 and queues node 5; node 4 runs 3; then node 5 runs 4 in the same drain.
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 3, 4}));
    EXPECT_TRUE(world.queued_flow_event_count() == 0);
    flow_node_table[2] = saved;
}

TEST_F(FlowQueue, ADestroyedUnitsInputsAreDroppedAndTheOthersKeepTheirOrder) {
    Unit* doomed = kit.spawn("units/crate");
    Unit* kept = kit.spawn("units/crate");
    ASSERT_TRUE(doomed && kept);
    FlowInstance gone = context_of(doomed);
    FlowInstance stays = context_of(kept);
    // Even indices belong to the doomed unit (delays 4, 3, 5) and odd ones to the kept unit (1, 2,
    // 6), so the removal has to pick entries out from among others.
    f32 delays[] = {4, 1, 3, 2, 5, 6};
    for (u32 i = 0; i < 6; ++i)
        world.queue_flow_event(delays[i], i % 2 ? &stays : &gone, i % 2 ? 1 : 3);
    world.queue_flow_event(0.0f, &gone, 3);
    world.queue_flow_event(0.0f, &stays, 5);
    world.queue_flow_event(0.0f, &gone, 3);

    world.destroy_unit(doomed);
    // Destroying the unit purges both stores: three of six timers and one of three ring entries
    // are left.
    EXPECT_EQ(world.pending_flow_timer_count(), 3u);
    EXPECT_EQ(world.queued_flow_event_count(), 1u);
    world.run_queued_flow_events();
    EXPECT_EQ(RunRecorder::runs(), Runs{4});
    // The kept unit's timers (delays 1, 2, 6) come due one by one.
    Runs expected = {4};
    for (f32 t : {1.5f, 2.5f, 6.5f}) {
        // The loop lists absolute times, each half a unit past a due time, so the step is the
        // difference to the current time.
        step(t - world.elapsed_time());
        expected.push_back(0);
        EXPECT_EQ(RunRecorder::runs(), expected) << t;
    }

    // A reference that no longer names the context's unit is dropped unseen.
    world.queue_flow_event(0.0f, &stays, 1);
    world.defer_destroy_unit(kept);
    world.run_queued_flow_events();
    EXPECT_EQ(RunRecorder::runs(), expected);
    world.destroy_deferred();
}

TEST_F(FlowQueue, ALevelsCancelTakesItsFlowAndTheUnitsItSpawned) {
    test::LoadedLevel resource("");
    // Both levels come from the same resource, so only their owner values tell them apart.
    Level level_object(world.allocator(), resource.level, &world, Matrix4x4::identity(), 0);
    Level other_object(world.allocator(), resource.level, &world, Matrix4x4::identity(), 0);
    Level* level = &level_object;
    Level* other = &other_object;
    level_state.level = level_owner(*level);
    LuaReferenceTable spawned_state;
    spawned_state.level = level_owner(*level);
    LuaReferenceTable other_state;
    other_state.level = level_owner(*other);
    Unit* unit = kit.spawn("units/crate");
    FlowInstance own = context_of(nullptr);
    FlowInstance spawned = context_of(unit);
    // Replaces the state context_of chose, so the unit's inputs count as the level's through
    // spawned_state.level.
    spawned.owner_state = &spawned_state;
    FlowInstance elsewhere = context_of(nullptr);
    elsewhere.owner_state = &other_state;

    world.queue_flow_event(1.0f, &own, 1);
    world.queue_flow_event(2.0f, &elsewhere, 3);
    world.queue_flow_event(3.0f, &spawned, 1);
    world.queue_flow_event(0.0f, &spawned, 1);
    world.queue_flow_event(0.0f, &elsewhere, 5);
    // The result tells whether anything was dropped, so a second call finds nothing and gives
    // false.
    EXPECT_TRUE(world.cancel_level_flow_events(level));
    EXPECT_FALSE(world.cancel_level_flow_events(level));
    // Only the other level's inputs remain. Its timer, due at 2, records 2, and then its ring
    // entry records 4.
    step(4.0f);
    EXPECT_EQ(RunRecorder::runs(), (Runs{2, 4}));
}

} // namespace
} // namespace korvalin::world_flow_events_test
