/*
 * Drives units in a test world through flow events, physics records, animation state machine
 * changes and poses taken from physics bodies, and checks what comes out. The flow tests share one
 * observation point: RunLog replaces the run function of node type 1 in the global node table, and
 * the replacement appends to a static list that tests clear before the step they measure. Units
 * are described as text, registered with the kit and only then spawned. The physics tests run no
 * simulation; they set a body's pose, call update_from_physics and read the graph's matrices and
 * the changed mask.
 */
#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "physics/actor.h"
#include "physics/pose_conversions.h"
#include "physics/vehicle.h"
#include "platform/physx/rigid_actor.h"
#include "script/flow/flow_node_table.h"
#include "script/unit_reference.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/world_kit.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// Runs of nodes of type 1, each with the unit that node 0 (a unit event node) holds as it runs.
struct NodeRun {
    // The target passed to the run function. In these graphs it equals the node's index, so a
    // relay with list=3 logs 3.
    u32 target;
    // Stays at UnitReference::invalid() when node 0 is not a unit event node. Otherwise it is
    // whatever its state holds, which is 0 in the physics record test, where no unit was stored.
    u32 held_unit;
    bool operator==(const NodeRun&) const = default;
};

// Puts a logging function into entry 1 of the global table for as long as it lives, and the
// destructor writes the old entry back. Instances that overlap must end in reverse order, or an
// outer logger would be restored last and stay in the table.
struct RunLog {
    RunLog() {
        // The copy has to come before the assignment below, or the destructor would put the logger
        // back instead of the original.
        saved = flow_node_table[1];
        // The lambda captures nothing and gets at the log through the static runs().
        flow_node_table[1].run = [](FlowInstance& context, const u8*, u32 target) {
            u32 held = UnitReference::invalid();
            const u8* first = context.node_at(0);
            if (first && flow_word(first, 0) == flow_node_unit_event)
                std::memcpy(&held, context.instance_data + flow_word(first, 8), 4);
            runs().push_back({target, held});
        };
        // The list is static and outlives each test, so entries of an earlier test must be dropped
        // here.
        runs().clear();
    }
    ~RunLog() { flow_node_table[1] = saved; }
    static std::vector<NodeRun>& runs() {
        static std::vector<NodeRun> list;
        return list;
    }
    FlowNodeEntry saved;
};

// Node 0 takes the event's unit and runs node 2; node 1 listens to the event plainly, comes first
// in the event table and runs node 3.
const char* spawn_listeners = "node root\n"
                              "flow node unit_event words=state list=2\n"
                              "flow node relay list=3\n"
                              "flow node 1\n"
                              "flow node 1\n"
                              "flow event #c72f6848 1 0\n"
                              "flow event unit_despawning 1\n";

struct UnitFlow : ::testing::Test {
    UnitFlow() {
        kit.add_unit("units/listener", spawn_listeners);
        kit.add_unit("units/plain", "node root\n");
    }
    // Unit resources are looked up by the 64-bit hash of their name, and spawn_unit takes a
    // pointer to it.
    u64 name(const char* text) { return IdHash64(text).id; }

    // Declared before the kit, so it is destroyed after it: whatever type 1 nodes run while the
    // world is torn down still goes to the logger, not to the restored function.
    RunLog log;
    test::WorldKit kit;
    // Bound from the kit, so it must stay declared after it.
    World& world = *kit.world;
};

// The order of the log carries the proof. Node 1 comes first in the event table and leads to node
// 3, so node 3 runs before node 2, yet it already sees the new unit in node 0's state. The unit
// must therefore be stored before the first listener runs, not when node 0's turn comes.
TEST_F(UnitFlow, SpawnEventGivesTheUnitToItsListenersBeforeAnyRunsAndOnlyWhenAsked) {
    Matrix4x4 pose = Matrix4x4::identity();
    u64 unit_name = name("units/listener"), material = 0;
    // The last argument asks for the spawn event. With false the same unit is made and no node
    // runs.
    Unit* quiet = world.spawn_unit(&unit_name, &material, &pose, 0, nullptr, false);
    ASSERT_NE(quiet, nullptr);
    EXPECT_TRUE(RunLog::runs().empty());

    Unit* unit = world.spawn_unit(&unit_name, &material, &pose, 0, nullptr, true);
    ASSERT_NE(unit, nullptr);
    u32 reference = unit->reference_handle();
    EXPECT_EQ(RunLog::runs(), (std::vector<NodeRun>{{3, reference}, {2, reference}}));

    RunLog::runs().clear();
    world.destroy_unit(unit);
    // Only node 1 listens to the despawn event, so node 2 stays silent. The reference seen is the
    // one node 0 kept from the spawn event.
    EXPECT_EQ(RunLog::runs(), (std::vector<NodeRun>{{3, reference}}));

    // Without flow the spawn flag changes nothing.
    u64 plain = name("units/plain");
    Unit* flowless = world.spawn_unit(&plain, &material, &pose, 0, nullptr, true);
    ASSERT_NE(flowless, nullptr);
    // Starts at 1 so that the 0 expected below shows that the failed lookup writes the type
    // itself.
    u32 type = 1;
    EXPECT_EQ(flowless->find_flow_variable(1, type), nullptr);
    EXPECT_EQ(type, 0u);
    // Nothing is asserted after the call; on a unit without flow it has to return without touching
    // a graph.
    flowless->trigger_flow_event(0xC72F6848);
}

// The path is: the event runs relay 1, which runs node 0, which queues an input to relay 3, which
// runs node 2. One log entry with target 2 after the trigger returns means the queue was worked
// off inside the call, without a world update.
TEST_F(UnitFlow, OutputsQueuedByAnEventRunBeforeTheCallReturns) {
    // Static because the replacement function below cannot capture the fixture's world. It is
    // assigned on its own line so that a repeated run of the test gets the new world, not the
    // first one.
    static World* queueing_world;
    queueing_world = &world;
    // Type 3, which carries no data the checker reads, queues an input to node 3 for the running
    // context with no delay.
    FlowNodeEntry saved = flow_node_table[3];
    flow_node_table[3].run = [](FlowInstance& context, const u8*, u32) {
        queueing_world->queue_flow_event(0.0f, &context, 3);
    };
    kit.add_unit("units/queue", "node root\nflow node 3\nflow node relay list=0\nflow node 1\n"
                                "flow node relay list=2\nflow event go 1\n");
    Unit* unit = kit.spawn("units/queue");
    ASSERT_NE(unit, nullptr);
    unit->trigger_flow_event(IdHash32("go").id);
    flow_node_table[3] = saved;
    EXPECT_EQ(RunLog::runs().size(), 1u);
    EXPECT_EQ(RunLog::runs()[0].target, 2u);
    // The queued input was taken out of the queue, so no later update can run it a second time.
    EXPECT_EQ(world.queued_flow_event_count(), 0u);
}

// A record reaches the node input its target names; a unit node given a record never reads it
// as a unit.
TEST_F(UnitFlow, PhysicsRecordsReachTheirNodeInputAndOtherKindsOnlyDrain) {
    kit.add_unit("units/toucher", "node root\nflow node unit_event words=state list=2\n"
                                  "flow node relay list=2\nflow node 1\n");
    Unit* unit = kit.spawn("units/toucher");
    ASSERT_NE(unit, nullptr);
    // The size counts the payload alone: four words make 16, without the size and kind words in
    // front.
    struct Record {
        u32 size, kind, payload[4];
    };
    // Nodes 0 and 1 both list node 2, so either target has to end in the same single run.
    for (u32 target : {1u << 16 | 3, 0u}) {
        for (u32 kind : {0x76D70F80u, 0x7DC7CFBAu, 0x96723FA7u, 0x9E1F9EFDu, 0x4F266880u}) {
            RunLog::runs().clear();
            Record record{16, kind, {1, 2, 3, 4}};
            unit->trigger_physics_event(target, reinterpret_cast<const u8*>(&record));
            // The payload starts with 1, so a held unit of 0 shows that none of it was written to
            // node 0's state as a unit. The last kind leaves the list empty.
            std::vector<NodeRun> expected;
            if (kind != 0x4F266880u)
                expected.push_back({2, 0});
            EXPECT_EQ(RunLog::runs(), expected) << std::hex << target << " " << kind;
        }
    }
}

TEST_F(UnitFlow, FlowParentAndVariablesLiveInTheInstanceData) {
    kit.add_unit("units/counter", "node root\nflow node 1\nflow variable count number 5\n");
    Unit* unit = kit.spawn("units/counter");
    ASSERT_NE(unit, nullptr);
    u32 type = 0;
    auto* count = static_cast<f32*>(unit->find_flow_variable(IdHash32("count").id, type));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 5.0f);
    // Only the address of the buffer is compared afterwards.
    u8 level_instance[32] = {};
    unit->set_flow_parent(reinterpret_cast<const u8*>("graph"), level_instance, 7);
    FlowInstanceHeader header;
    // The header lies at the front of the instance data, ahead of the variables, and is copied out
    // so that no alignment is assumed.
    std::memcpy(&header, unit->flow_instance().data(), sizeof header);
    EXPECT_EQ(header.parent_instance, level_instance);
    EXPECT_EQ(header.parent_node, 7u);
}

// The state machine comes and goes while the blender stays; the blender is reset only when a
// machine it drove goes, so a replacing machine starts from an empty blender. A unit without a
// blender ignores all of it.
TEST(UnitAnimation, StateMachinesAreReplacedAroundTheirBlender) {
    test::WorldKit kit;
    const AnimationStateMachineSet& machines = *kit.world->services().state_machine_set;
    kit.add_unit("units/walker", "node root\nhas_bones\nstate_machine units/walk\n");
    kit.add_unit("units/statue", "node root\nstate_machine units/walk\n");
    kit.add_bones("units/walker", "bone root\n");
    kit.add_animation("anims/idle", "length 1\n");
    kit.add_state_machine("units/walk", "layer initial=idle\nstate idle clips=anims/idle loop\n");
    kit.add_state_machine("units/run", "layer initial=idle\nstate idle clips=anims/idle loop\n");
    Unit* walker = kit.spawn("units/walker");
    ASSERT_NE(walker, nullptr);
    // The sources the blender plays, over all its layers.
    auto sources = [&] {
        u32 count = 0;
        for (const BlendLayer& layer : walker->animation_blender()->blend_layers())
            count += layer.items.size();
        return count;
    };
    // Spawning has already entered the initial state, whose single clip is the one source.
    EXPECT_EQ(sources(), 1u);
    walker->disable_state_machine();
    EXPECT_EQ(machines.machine_count(), 0u);
    EXPECT_EQ(sources(), 0u);
    u64 run = IdHash64("units/run").id;
    walker->set_state_machine(run);
    ASSERT_NE(walker->animation_state_machine(), nullptr);
    EXPECT_EQ(machines.machine_count(), 1u);
    EXPECT_EQ(sources(), 1u);
    // Setting the machine that is already running replaces it. A count of 2 here would mean the
    // old one was left in the set.
    walker->set_state_machine(run);
    EXPECT_EQ(machines.machine_count(), 1u);
    EXPECT_EQ(sources(), 1u);
    // Enabling while a machine exists must not add another.
    walker->enable_state_machine();
    EXPECT_EQ(machines.machine_count(), 1u);
    EXPECT_NE(walker->animation_state_machine(), nullptr);
    walker->disable_state_machine();
    // The second call finds no machine and has to leave things as they are.
    walker->disable_state_machine();
    EXPECT_EQ(walker->animation_state_machine(), nullptr);
    EXPECT_EQ(machines.machine_count(), 0u);
    EXPECT_EQ(sources(), 0u);
    // No name is passed, so the unit has to remember its machine across the two disables.
    walker->enable_state_machine();
    EXPECT_NE(walker->animation_state_machine(), nullptr);
    const f32 options[3] = {0.5f, 0.25f, 2.0f};
    walker->set_merge_options(options);
    EXPECT_EQ(walker->animation_blender()->playback_parameters.clock_fidelity, 2.0f);

    // The statue names a state machine but has no bones, so it gets no blender and each call must
    // leave it without a machine.
    Unit* statue = kit.spawn("units/statue");
    ASSERT_NE(statue, nullptr);
    statue->enable_state_machine();
    statue->set_state_machine(run);
    statue->disable_state_machine();
    statue->set_merge_options(options);
    EXPECT_EQ(statue->animation_state_machine(), nullptr);
    // The options are kept on the unit itself, blender or not.
    EXPECT_EQ(statue->animation_merge_options()[2], 2.0f);
    // The one machine left is the walker's.
    EXPECT_EQ(machines.machine_count(), 1u);
}

// Nodes follow their awake dynamic bodies and the vehicle's parts after a physics step.
struct PhysicsSync : ::testing::Test {
    // The nodes are numbered root 0, lid 1, handle 2 and ghost 3. The actor list follows the text:
    // the dynamic lid is 0 and the kinematic ghost 1.
    PhysicsSync() {
        kit.add_unit("units/cart", R"(node root
node lid parent=0 position=0.0,0.0,1.0
node handle parent=1 position=0.0,1.0,0.0
node ghost parent=0 position=2.0,0.0,0.0
actor lid template=dynamic node=lid
shape kind=0 params=0.5
actor ghost template=kinematic node=ghost
shape kind=0 params=0.5
)");
    }
    Unit* spawn() {
        Unit* unit = kit.spawn("units/cart");
        EXPECT_NE(unit, nullptr);
        return unit;
    }
    // Stands in for a simulation step by changing the body's position and keeping its rotation.
    static void move(Actor* actor, const Vector3& to) {
        physx::Transform pose = actor->physx_actor->global_pose();
        pose.p = {to.x, to.y, to.z};
        actor->physx_actor->set_global_pose(pose);
    }
    static bool marked(const u8* mask, u32 node) { return node_bit(mask, node); }

    // Declared first, so the actor templates named by the cart exist before the kit and go after
    // it.
    test::GlobalPhysicsProperties global{"actor_template dynamic dynamic mass 1\n"
                                         "actor_template kinematic dynamic kinematic\n"};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    alignas(16) u8 changed[changed_mask_bytes] = {};
};

TEST_F(PhysicsSync, AMovedDynamicBodyMovesItsNodeAndTheNodesBelowWhileKinematicOnesNever) {
    Unit* unit = spawn();
    unit->update_from_physics(changed);
    EXPECT_EQ(changed[changed_mask_any_byte], 0) << "a body at its node's pose writes nothing";

    // The lid starts at (0, 0, 1), so only x changes, to 5. The handle has a local offset of (0,
    // 1, 0) and takes the same x through its parent.
    move(unit->actor_list()[0], {5, 0, 1});
    move(unit->actor_list()[1], {9, 9, 9});
    unit->update_from_physics(changed);
    EXPECT_EQ(unit->graph().worlds[1].m[3][0], 5.0f);
    EXPECT_EQ(unit->graph().worlds[2].m[3][0], 5.0f) << "the handle hangs below the lid";
    EXPECT_EQ(unit->graph().locals[1].position.x, 5.0f);
    EXPECT_TRUE(marked(changed, 1) && marked(changed, 2));
    EXPECT_FALSE(marked(changed, 3));
    // The ghost's body now stands at x = 9, but its node keeps the authored 2.
    EXPECT_EQ(unit->graph().worlds[3].m[3][0], 2.0f);
}

TEST_F(PhysicsSync, VehiclePartsFollowTheChassisAndWheelsByMode) {
    // Attached nodes are named by their 32-bit hash, written in decimal, each followed by its
    // mode.
    auto hash = [](const char* name) { return std::to_string(IdHash32(name).id); };
    kit.add_unit("units/car", "node root\nnode body parent=0\nnode mirror parent=0\n"
                              "node antenna parent=0 position=0.0,0.0,2.0\n"
                              "node pennant parent=0 position=3.0,0.0,0.0\n"
                              "node wheel parent=0\nnode hub parent=0\n"
                              "vehicle flag=1 chassis_node=body attached=" +
                                  hash("mirror") + ",1," + hash("antenna") + ",2," +
                                  hash("pennant") +
                                  ",3\n"
                                  "wheel node=wheel attached=" +
                                  hash("hub") + ",2\n");
    Unit* car = kit.spawn("units/car");
    ASSERT_NE(car, nullptr);
    ASSERT_NE(car->current_vehicle(), nullptr);
    Vehicle& vehicle = *car->current_vehicle();
    Matrix4x4 turned = Matrix4x4::identity();
    // A quarter turn about z: the first row becomes (0, 1, 0). That makes m[0][1] a simple probe
    // below, 1 for a node that turned and 0 for one that did not.
    turned.m[0][0] = 0, turned.m[0][1] = 1, turned.m[1][0] = -1, turned.m[1][1] = 0;

    // The chassis turns in place: the mirror (mode 1) takes its pose, the antenna (mode 2) its
    // position and the pennant (mode 3) its rotation. The wheel at the chassis' centre turns with
    // it in place: its mode-2 hub, already there, is not written.
    vehicle.drive.body->set_global_pose(px_transform_from_matrix4x4(turned), false);
    car->update_from_physics(changed);
    const SceneGraph& graph = car->graph();
    EXPECT_EQ(graph.worlds[2].m[0][1], 1.0f);
    EXPECT_EQ(graph.worlds[3].m[3][2], 0.0f) << "mode 2 moves to the chassis position";
    EXPECT_EQ(graph.worlds[3].m[0][1], 0.0f) << "mode 2 keeps its rotation";
    EXPECT_EQ(graph.worlds[4].m[0][1], 1.0f) << "mode 3 turns";
    EXPECT_EQ(graph.worlds[4].m[3][0], 3.0f) << "mode 3 stays where it stands";
    EXPECT_EQ(graph.worlds[1].m[0][1], 1.0f);
    EXPECT_TRUE(marked(changed, 5));
    EXPECT_EQ(graph.worlds[5].m[3][0], 0.0f);
    // The wheel's pose is composed from the chassis' and its own, so a rounding error is allowed.
    EXPECT_NEAR(graph.worlds[5].m[0][1], 1.0f, 1e-6f);
    EXPECT_FALSE(marked(changed, 6));
    EXPECT_EQ(graph.worlds[6].m[0][1], 0.0f);
}

} // namespace
} // namespace korvalin
