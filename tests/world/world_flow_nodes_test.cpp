#include "foundation/memory/allocator.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "tests/script/flow_fixture.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/test_allocator.h"
#include "tests/world/level_fixture.h"
#include "tools/data_writer/statements.h"
#include "world/level.h"
#include "world/world.h"
#include "world/world_flow_nodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using namespace test::flow;
using Runs = std::vector<u32>;

// A unit's graph: "go" binds nothing itself, records node 0, copies speed into result and signals
// its level on pin 1.
const char* unit_graph = R"(
variable speed number
variable result number
event go 1
node 1
node relay list=0,2,3
node copy words=$speed,$result
node subflow_output words=1
)";

// The level's graph: node 0 places the unit, sends it "go", binds the level's speed in and the
// unit's result out, and on the unit's pin 1 runs node 2.
const char* level_graph = R"(
variable unit unit
variable level_speed number 3
variable level_out number
node unit words=$unit send=go listen=1 in=speed:level_speed out=result:level_out list=2
node unit_callback words=text:placed,$unit list=2
node 1
node all_levels_event words=0x1234
)";

struct WorldFlowNodes : ::testing::Test {
    WorldFlowNodes() : environment(allocator, nullptr, LuaEnvironmentSettings{}) {
        saved.assign(flow_node_table, flow_node_table + flow_node_types);
        install_world_flow_nodes();
        UnitReference::set_reader(&unit_script_reference);
        data_writer::FlowGraphBytes bytes = flow_graph(unit_graph);
        kit.add_unit("units/placed", "node root\nflow_data " + data_writer::to_hex(bytes.data) +
                                         "\nflow_instance " + data_writer::to_hex(bytes.defaults) +
                                         "\n");
        world.environment = &environment;
        level_state.world = &world;
        unit = kit.spawn("units/placed");
    }
    ~WorldFlowNodes() override {
        level_state.release_all(environment.state());
        std::copy(saved.begin(), saved.end(), flow_node_table);
        set_flow_environment_reader(nullptr);
        set_flow_physics_resolvers(nullptr, nullptr);
        set_flow_script_nodes_enabled(true);
        UnitReference::set_reader(nullptr);
    }

    // The level places the unit in its node 0 and hangs the unit's graph under that node.
    FlowInstance place() {
        FlowInstance context = level.context(nullptr, &level_state);
        context.trigger_input_with_unit(0, 0, unit);
        FlowInstanceHeader header{context.flow_data, level.instance.data(), 0, 0};
        std::memcpy(unit->flow_instance_data, &header, sizeof header);
        return context;
    }
    f32 number(const Graph& graph, const char* text, const char* name) {
        f32 value;
        std::memcpy(&value, graph.instance.data() + data_writer::flow_variable_offset(text, name),
                    4);
        return value;
    }
    f32 unit_number(const char* name) {
        f32 value;
        std::memcpy(&value,
                    unit->flow_instance_data + data_writer::flow_variable_offset(unit_graph, name),
                    4);
        return value;
    }

    std::vector<FlowNodeEntry> saved;
    test::TestAllocator allocator;
    LuaEnvironment environment;
    test::WorldKit kit;
    World& world = *kit.world;
    LuaReferenceTable level_state;
    Graph level{level_graph};
    RunRecorder recorder;
    Unit* unit = nullptr;
};

TEST_F(WorldFlowNodes, UnitNodeDrivesItsUnitAndHearsItsSignals) {
    ASSERT_TRUE(unit && unit->flow_instance_data);
    ASSERT_EQ(level.resource().check(true), nullptr);
    FlowInstance context = place();
    // Pin 0 sends "go": the speed goes in, the unit's graph runs, signals on pin 1, and the
    // level's listener takes the result out and runs its list.
    context.run_node(0);
    EXPECT_EQ(unit_number("speed"), 3.0f);
    EXPECT_EQ(number(level, level_graph, "level_out"), 3.0f);
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 2}));

    // Pin 0xFFFF only binds: in, then out.
    f32 nine = 9.0f;
    std::memcpy(unit->flow_instance_data + data_writer::flow_variable_offset(unit_graph, "result"),
                &nine, 4);
    context.run_node(0xFFFFu << 16);
    EXPECT_EQ(number(level, level_graph, "level_out"), 9.0f);

    // Once the unit is gone its node sends nothing, but a signal still runs the listener's list.
    world.destroy_unit(unit);
    RunRecorder::runs().clear();
    context.run_node(0);
    context.trigger_input(1u << 16);
    context.trigger_input(2u << 16); // no listener on pin 2
    EXPECT_EQ(RunRecorder::runs(), Runs{2});
}

TEST_F(WorldFlowNodes, UnitCallbackTellsTheWorldsCallbackObject) {
    lua_State* L = environment.state();
    ASSERT_EQ(luaL_dostring(L, "callbacks = {placed = function(self, unit) placed = unit end}"), 0);
    lua_getglobal(L, "callbacks");
    world.set_flow_callback_object(luaL_ref(L, LUA_REGISTRYINDEX));
    FlowInstance context = place();
    context.run_node(1);
    lua_getglobal(L, "placed");
    EXPECT_EQ(lua_touserdata(L, -1),
              reinterpret_cast<void*>(uintptr_t(unit_script_reference(*unit)) << 1 | 1));
    lua_pop(L, 1);
    EXPECT_EQ(RunRecorder::runs(), Runs{2});

    // Off with the script nodes, and for a unit that is gone.
    set_flow_script_nodes_enabled(false);
    context.run_node(1);
    set_flow_script_nodes_enabled(true);
    world.destroy_unit(unit);
    context.run_node(1);
    EXPECT_EQ(RunRecorder::runs(), Runs{2});
}

TEST_F(WorldFlowNodes, AllLevelsEventReachesEveryLevelInOrder) {
    // On "ping" the first level's graph records node 0, the second's node 1.
    test::LoadedLevel first("flow\nevent ping 1\nnode 1\nnode event words=state list=0\nend\n");
    test::LoadedLevel second(
        "flow\nevent ping 2\nnode 1\nnode 1\nnode event words=state list=1\nend\n");
    for (const LevelResource* resource : {first.level, second.level}) {
        world.levels.push_back(make_object<Level>(world.world_allocator, world.world_allocator,
                                                  resource, &world, Matrix4x4::identity(), 0));
    }
    Graph sender("node all_levels_event words=" + std::to_string(id32("ping")) + "\n");
    sender.context(nullptr, &level_state).run_node(0);
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 1}));
    for (Level* level : world.levels)
        delete_object(world.world_allocator, level);
    world.levels.clear();
}

} // namespace
} // namespace korvalin
