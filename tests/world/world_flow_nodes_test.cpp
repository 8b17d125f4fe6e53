/*
 * Runs flow nodes that act on a world from small graphs written as text, then checks the graph
 * variables, the world and the calls that reached its services. Each base fixture copies the
 * shared flow_node_table before installing the world nodes and copies it back when it goes. A test
 * makes a Graph or loads a level, gives its context a reference table that names the world's
 * owners, and drives it with run_node or trigger_flow_event. Recorder nodes add their own index to
 * RunRecorder, so the expected lists tell which outputs ran and in what order. Scripted services
 * are put into the world by address and taken out again before they die.
 */
#include "animation/simple_animation_player.h"
#include "foundation/memory/allocator.h"
#include "particles/particle_world.h"
#include "physics/actor.h"
#include "physics/physics_world.h"
#include "platform/physx/rigid_actor.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "sound/orvella_world.h"
#include "sound/sound_output.h"
#include "sound/sound_scape.h"
#include "sound/sound_voice.h"
#include "sound/sound_world.h"
#include "tests/script/flow_fixture.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/test_allocator.h"
#include "tests/world/level_fixture.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/wave_file.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"
#include "world/world_flow_nodes.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korvalin::world_flow_nodes_test {
namespace {

using test::flow::flow_graph;
using test::flow::Graph;
using test::flow::id32;
using test::flow::RunRecorder;
using test::flow::word_at;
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

// Sets up a level graph, a Lua environment and one spawned unit with a graph of its own. The
// members rely on their order: the world reference needs kit to be built first, and environment is
// declared ahead of kit so that it outlives the world that is given its address.
struct WorldFlowNodes : ::testing::Test {
    WorldFlowNodes() : environment(allocator, nullptr, LuaEnvironmentSettings{}) {
        // The table is shared by the whole process, so its entries have to be copied before the
        // install changes them; the destructor writes this copy back.
        saved.assign(flow_node_table, flow_node_table + flow_node_types);
        install_world_flow_nodes();
        data_writer::FlowGraphBytes bytes = flow_graph(unit_graph);
        // The unit's graph goes into its resource text as two hex strings, one for the node data
        // and one for the starting values of its variables.
        kit.add_unit("units/placed", "node root\nflow_data " + data_writer::to_hex(bytes.data) +
                                         "\nflow_instance " + data_writer::to_hex(bytes.defaults) +
                                         "\n");
        world.stand_in_services().environment = &environment;
        level_state.world = world.services().owners;
        unit = kit.spawn("units/placed");
    }
    ~WorldFlowNodes() override {
        // The table's references go back to the Lua state here, in the destructor body, while the
        // environment and all other members are still alive.
        level_state.release_all(environment.state());
        std::copy(saved.begin(), saved.end(), flow_node_table);
        // The switch is global and not tied to this fixture, so it is put back on here for the
        // next test, however the test before it ended.
        set_flow_script_nodes_enabled(true);
    }

    // The level places the unit in its node 0 and hangs the unit's graph under that node.
    FlowInstance place() {
        // The context belongs to the level's graph, with owner 0 and level_state as its reference
        // table. The unit is handed to node 0 as the address of its 32-bit reference handle, not
        // as a Unit pointer.
        FlowInstance context = level.context(0, &level_state);
        u32 reference = unit->reference_handle();
        context.trigger_input_with_unit(0, 0, &reference);
        // This is the way back from unit to level: the unit's graph learns the parent's data, the
        // parent's variable memory and node index 0, so a signal on its pin 1 reaches the listen=1
        // entry of the level's node 0.
        unit->set_flow_parent(context.flow_data, level.instance.data(), 0);
        return context;
    }
    // Finds the variable by working out its offset from the graph's text, so text must be the very
    // source the graph was built from. The bytes are copied out because the buffer is untyped
    // memory.
    f32 number(const Graph& graph, const char* text, const char* name) {
        f32 value;
        std::memcpy(&value, graph.instance.data() + data_writer::flow_variable_offset(text, name),
                    4);
        return value;
    }
    // The unit's flow variable of that name, where its graph keeps it.
    void* unit_variable(const char* name) {
        // The lookup also reports the variable's type through this argument; the tests ignore it
        // and treat the variables they ask for as four-byte numbers.
        u32 type = 0;
        return unit->find_flow_variable(IdHash32(name).id, type);
    }
    f32 unit_number(const char* name) {
        // A missing variable reads as 0, which makes a comparison with 3 fail plainly instead of
        // reading through a null pointer.
        f32 value = 0.0f;
        if (const void* at = unit_variable(name))
            std::memcpy(&value, at, 4);
        return value;
    }

    std::vector<FlowNodeEntry> saved;
    test::TestAllocator allocator;
    LuaEnvironment environment;
    test::WorldKit kit;
    World& world = *kit.world;
    LuaReferenceTable level_state;
    Graph level{level_graph};
    // runs() is reached through the class, so the unit's, the level's and a sender's graphs write
    // into one list. That lets a test check order across graphs, but an index alone does not tell
    // which graph it came from.
    RunRecorder recorder;
    Unit* unit = nullptr;
};

TEST_F(WorldFlowNodes, UnitNodeDrivesItsUnitAndHearsItsSignals) {
    ASSERT_TRUE(unit && unit->has_flow());
    ASSERT_EQ(level.resource().check(true), nullptr);
    FlowInstance context = place();
    // Pin 0 sends "go": the speed goes in, the unit's graph runs, signals on pin 1, and the
    // level's listener takes the result out and runs its list.
    context.run_node(0);
    // The level's level_speed of 3 is bound into the unit's speed, node 1 of the unit's graph
    // copies it to result, and the listener binds result out to level_out, so the same 3 shows at
    // both ends.
    EXPECT_EQ(unit_number("speed"), 3.0f);
    EXPECT_EQ(number(level, level_graph, "level_out"), 3.0f);
    // The 0 comes from the unit's graph and the 2 from the level's graph, in that order, because
    // the level's list runs only once the unit has signalled.
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 2}));

    // Pin 0xFFFF only binds: in, then out.
    f32 nine = 9.0f;
    // Writing 9 straight into the unit's memory, without running its graph, means that a 9 in
    // level_out can have come only through the out binding.
    ASSERT_NE(unit_variable("result"), nullptr);
    std::memcpy(unit_variable("result"), &nine, 4);
    // An input word holds the pin in its upper 16 bits and the node index in its lower 16. This is
    // pin 0xFFFF of node 0, while 1u << 16 is pin 1 of node 0 and a plain 1 is pin 0 of node 1.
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
    // The function stores its second argument in the global placed, because the first is the
    // callback object itself. luaL_dostring returns 0 when the chunk has loaded and run.
    ASSERT_EQ(luaL_dostring(L, "callbacks = {placed = function(self, unit) placed = unit end}"), 0);
    lua_getglobal(L, "callbacks");
    // luaL_ref pops the table and returns its registry key, so the Lua stack is level again and
    // the world needs to keep just an integer.
    world.set_flow_callback_object(luaL_ref(L, LUA_REGISTRYINDEX));
    FlowInstance context = place();
    context.run_node(1);
    lua_getglobal(L, "placed");
    // Lua does not get the unit's address but its handle, shifted up one bit with the lowest bit
    // set and carried as a pointer value. A handle of 5 would arrive as 11.
    EXPECT_EQ(lua_touserdata(L, -1),
              reinterpret_cast<void*>(uintptr_t(unit->reference_handle()) << 1 | 1));
    lua_pop(L, 1);
    EXPECT_EQ(RunRecorder::runs(), Runs{2});

    // Off with the script nodes, and for a unit that is gone.
    set_flow_script_nodes_enabled(false);
    context.run_node(1);
    set_flow_script_nodes_enabled(true);
    world.destroy_unit(unit);
    context.run_node(1);
    // Still the single entry from the first call: neither the run with script nodes off nor the
    // run for the destroyed unit reached the node's list.
    EXPECT_EQ(RunRecorder::runs(), Runs{2});
}

TEST_F(WorldFlowNodes, AllLevelsEventReachesEveryLevelInOrder) {
    // On "ping" the first level's graph records node 0, the second's node 1.
    test::LoadedLevel first("flow\nevent ping 1\nnode 1\nnode event words=state list=0\nend\n");
    // The second level has one more recorder ahead of its event node, so its event sits at node 2
    // and lists node 1. The different index is what tells the two levels apart in the shared
    // record.
    test::LoadedLevel second(
        "flow\nevent ping 2\nnode 1\nnode 1\nnode event words=state list=1\nend\n");
    Matrix4x4 origin = Matrix4x4::identity();
    for (const LevelResource* resource : {first.level, second.level})
        ASSERT_NE(world.load_level(resource, &origin, nullptr), nullptr);
    // The sender is a graph outside both levels. It finds them through the world named in
    // level_state, and gets the event as the decimal hash of its name.
    Graph sender("node all_levels_event words=" + std::to_string(id32("ping")) + "\n");
    sender.context(0, &level_state).run_node(0);
    // The order 0, 1 is the order in which the levels were loaded.
    EXPECT_EQ(RunRecorder::runs(), (Runs{0, 1}));
    // destroy_level shortens the list, so the loop takes index 0 until nothing is left rather than
    // counting up. It runs before the two resources go out of scope.
    while (!world.level_list().empty())
        world.destroy_level(world.level_list()[0]);
}

// The world-acting kinds run in a plain graph whose owner state names the world (and the level,
// for level graphs); the Lua side notes what the world's callback object hears.
struct WorldActionNodes : WorldFlowNodes {
    WorldActionNodes() {
        // The Lua side keeps two records: order collects the names of what ran, so that the
        // spawned list and the callback can be compared in time, and unspawned counts the calls to
        // unspawn_unit.
        lua("order = {} spawned, unspawned = 0, 0\n"
            "callbacks = {spawn_unit = function(self, unit) order[#order + 1] = 'spawn_unit' end,\n"
            "  unspawn_unit = function(self, unit) unspawned = unspawned + 1 end}\n"
            "function listed() order[#order + 1] = 'spawned' end");
        lua_State* L = environment.state();
        lua_getglobal(L, "callbacks");
        world.set_flow_callback_object(luaL_ref(L, LUA_REGISTRYINDEX));
    }
    // The assertion sits in a void helper because a fatal gtest check returns from its function,
    // which a constructor cannot do this way. A failure therefore ends this helper but not its
    // caller.
    void lua(const char* code) { ASSERT_EQ(luaL_dostring(environment.state(), code), 0); }
    std::string lua_text(const char* expression) {
        lua_State* L = environment.state();
        // Prefixing "return " turns the expression into a chunk that leaves its value on the
        // stack. The check is an EXPECT because this function returns a string. Should the chunk
        // fail, the text returned is Lua's error message.
        EXPECT_EQ(luaL_dostring(L, (std::string("return ") + expression).c_str()), 0);
        // lua_tostring also converts numbers, so a counter of 1 reads as "1"; for nil it returns
        // null, which becomes an empty string here.
        std::string text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        return text;
    }
    Unit* spawn_at(f32 x, f32 y, f32 z) {
        Matrix4x4 pose = Matrix4x4::identity();
        // A pose keeps its translation in row 3, with x, y and z in columns 0 to 2.
        pose.m[3][0] = x;
        pose.m[3][1] = y;
        pose.m[3][2] = z;
        return kit.spawn("units/placed", pose);
    }
    // A unit variable holds a 32-bit reference handle, so four bytes are written. As in number(),
    // text must be the graph's own source.
    static void set_unit(Graph& graph, const char* text, const char* name, Unit* unit) {
        u32 reference = unit->reference_handle();
        std::memcpy(graph.instance.data() + data_writer::flow_variable_offset(text, name),
                    &reference, 4);
    }
};

TEST_F(WorldActionNodes, SpawnNodeRunsSpawnedBeforeTellingTheCallbackObjectAndUnspawns) {
    // A level at x = 10 spawns at its own x = 1; pin 1 takes the unit away again.
    const std::string level_text = R"(flow
event go 0
event away 1:0
node event words=state list=1 list=1:1
node spawn_unit words=id:units/placed,pose:1/2/3,state list=2 list=3
node lua_call words=0,text:listed,0,-,0,-,0,-,0,-,0,- list=
node 1
end
)";
    test::LoadedLevel resource(level_text);
    ASSERT_NE(resource.level, nullptr);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 10.0f;
    u32 before = world.unit_count();
    // The level goes before its resource does, whatever the test finds.
    struct Placed {
        World& world;
        Level* level;
        // Also runs when a failed assertion leaves the test early. placed is declared after
        // resource and so is destroyed before it.
        ~Placed() {
            if (level)
                world.destroy_level(level);
        }
    } placed{world, world.load_level(resource.level, &pose, nullptr)};
    Level* level = placed.level;
    ASSERT_NE(level, nullptr);
    // Counted after loading, so that units the level may bring with it do not matter. The value
    // then also serves as the list index of the next unit, since a new unit goes to the end.
    u32 loaded = world.unit_count();
    level->trigger_flow_event(id32("go"));
    ASSERT_EQ(world.unit_count(), loaded + 1);
    Unit* spawned = world.unit_list()[loaded];
    // The spawn pose is relative to the level: the level's x of 10 plus the node's 1 gives 11, and
    // z is 0 plus 3.
    EXPECT_EQ(spawned->graph().worlds[0].m[3][0], 11.0f);
    EXPECT_EQ(spawned->graph().worlds[0].m[3][2], 3.0f);
    // The node's list calls listed() before the world's callback object hears spawn_unit, so code
    // that answers the callback can rely on the level's own list having run.
    EXPECT_EQ(lua_text("table.concat(order, ',')"), "spawned,spawn_unit");

    // The handle is taken while the unit lives. After the unspawn the pointer may no longer be
    // used, but looking up the handle still gives a clear answer, null.
    u32 reference = spawned->reference_handle();
    // In graph text a target is pin:node. "away" enters the event node at 1:0, pin 1 of node 0,
    // whose second list holds 1:1, pin 1 of the spawn node.
    level->trigger_flow_event(id32("away"));
    EXPECT_EQ(referenced_unit(reference), nullptr);
    EXPECT_EQ(lua_text("unspawned"), "1");
    EXPECT_EQ(RunRecorder::runs(), Runs{3});
    // Nothing left to take away: no callback, no list.
    level->trigger_flow_event(id32("away"));
    EXPECT_EQ(lua_text("unspawned"), "1");
    EXPECT_EQ(RunRecorder::runs(), Runs{3});
    world.destroy_level(level);
    // Clears the guard's pointer, or its destructor would destroy the same level a second time.
    placed.level = nullptr;
    EXPECT_EQ(world.unit_count(), before);
}

TEST_F(WorldActionNodes, DeferredUnspawnDestroysOnTheNextDrainAndOnlyOnce) {
    const char* text = "variable u unit\nnode deferred_unspawn words=$u list=1\nnode 1\n";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    set_unit(graph, text, "u", unit);
    u32 reference = unit->reference_handle();
    FlowInstance context = graph.context(0, &level_state);
    // Run twice before any drain: each run finds the unit alive and runs the list, so node 1 is
    // recorded twice, yet the two requests must end in one destruction and one callback.
    context.run_node(0);
    context.run_node(0);
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1}));
    // Nothing is destroyed inside the node itself; the unit can still be reached until the world
    // drains its queue.
    EXPECT_EQ(referenced_unit(reference), unit);
    world.run_queued_flow_events();
    EXPECT_EQ(referenced_unit(reference), nullptr);
    EXPECT_EQ(lua_text("unspawned"), "1");
    // A unit already gone queues nothing and runs no list.
    context.run_node(0);
    world.run_queued_flow_events();
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1}));
}

TEST_F(WorldActionNodes, AUnitThatUnspawnsItselfWhileItGoesIsDestroyedOnce) {
    // Its despawn event queues its own deferred unspawn, which the drain after the event runs
    // while the world is still destroying it.
    kit.add_unit("units/self_removing", "node root\nflow variable me unit\n"
                                        "flow node unit_event words=$me list=1\n"
                                        "flow node deferred_unspawn words=$me list=\n"
                                        "flow event unit_despawning 0\n");
    Unit* doomed = kit.spawn("units/self_removing");
    ASSERT_NE(doomed, nullptr);
    u32 reference = doomed->reference_handle();
    world.destroy_unit(doomed);
    EXPECT_EQ(referenced_unit(reference), nullptr);
    // The callback object hears nothing, neither from the direct destroy_unit call nor from the
    // unspawn that the unit queued for itself.
    EXPECT_EQ(lua_text("unspawned"), "0");
    // The request queued during destruction has been used up, so no entry is left behind that
    // names a unit which is gone.
    EXPECT_TRUE(world.queued_flow_event_count() == 0);
}

// The position variable starts at 7,7,7 and the unit stands at y = 4. An x of 0 and a y of 4 thus
// prove that the node wrote the first time, because neither is the starting value.
TEST_F(WorldActionNodes, NodeTransformOfAGoneUnitLeavesItsOutputs) {
    const char* text = "variable u unit\nvariable name id node0\nvariable p vector3 7,7,7\n"
                       "variable q quaternion\nnode node_transform words=$u,$name,$p,$q\n";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    Unit* moved = spawn_at(0, 4, 0);
    set_unit(graph, text, "u", moved);
    FlowInstance context = graph.context(0, &level_state);
    context.run_node(0);
    f32 p[3];
    std::memcpy(p, graph.instance.data() + data_writer::flow_variable_offset(text, "p"), 12);
    EXPECT_EQ(p[1], 4.0f);
    EXPECT_EQ(p[0], 0.0f);
    world.destroy_unit(moved);
    // A value the node never produced. If the second run wrote anything, be it the old 4 or a
    // zero, the 9 would be lost.
    p[1] = 9.0f;
    std::memcpy(graph.instance.data() + data_writer::flow_variable_offset(text, "p"), p, 12);
    context.run_node(0);
    std::memcpy(p, graph.instance.data() + data_writer::flow_variable_offset(text, "p"), 12);
    EXPECT_EQ(p[1], 9.0f);
}

TEST_F(WorldActionNodes, LinkNodeLinksUnlinksAndRunsNothingForALinkTheWorldRefuses) {
    const char* text = R"(variable child unit
variable parent unit
node link words=$child,0,$parent,0 list=2 list=3
node link words=$parent,0,$child,0 list=2 list=3
node 1
node 1
)";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    Unit* parent = kit.spawn("units/placed");
    set_unit(graph, text, "child", unit);
    set_unit(graph, text, "parent", parent);
    FlowInstance context = graph.context(0, &level_state);
    context.run_node(0);
    EXPECT_EQ(unit->link_parent_unit(), parent);
    // Hanging the parent under its own child would make a cycle.
    context.run_node(1);
    // The refused link leaves the parent without a parent, and the existing link stays as it was.
    EXPECT_EQ(parent->link_parent_unit(), nullptr);
    // Pin 1 of node 0 unlinks the child that the same node linked.
    context.run_node(1u << 16);
    EXPECT_EQ(unit->link_parent_unit(), nullptr);
    // The 2 is from the link and the 3 from the unlink. Node 1 has the same two lists, so a
    // refused link that still ran its list would show up as a second 2.
    EXPECT_EQ(RunRecorder::runs(), (Runs{2, 3}));
}

// A player whose instances the test moves on: plays are noted with their options, and finish()
// ends the play of a key, calling its callback.
class ScriptedAnimationPlayer final : public SimpleAnimationPlayer {
public:
    ScriptedAnimationPlayer() : SimpleAnimationPlayer(nullptr) {}

    // The options of one play() call as the node passed them. callback records just whether a
    // function was given.
    struct Play {
        f32 from, to, start, speed;
        bool callback;
    };
    // A running play. Nothing here moves time forward, so a test sets it by hand; the options are
    // kept whole because finish() needs the callback and its block.
    struct Instance {
        f32 time;
        f32 speed;
        SimpleAnimationOptions options;
    };

    // The key's address, not the number it points to, identifies the play. A second play with the
    // same key replaces the instance but still adds to plays.
    void play(NodePoses*, const AnimationResource*, const i32* key, SimpleAnimationOptions* options,
              const AnimationPlaybackParameters*) override {
        plays.push_back({options->from, options->to, options->start, options->speed,
                         options->callback != nullptr});
        instances[key] = {options->start, options->speed, *options};
    }
    void stop(NodePoses*, const i32* key) override { instances.erase(key); }
    // at() throws for a key with no running instance, here and in speed(), so is_playing has to be
    // asked first.
    f32 time(NodePoses*, const i32* key) const override { return instances.at(key).time; }
    f32 speed(NodePoses*, const i32* key) const override { return instances.at(key).speed; }
    bool is_playing(NodePoses*, const i32* key) const override { return instances.count(key) != 0; }
    // Needs exactly one running instance. The options are copied and the map emptied before the
    // callback is called, so the callback sees the play as over, and a play it starts is not wiped
    // out afterwards.
    void finish() {
        ASSERT_EQ(instances.size(), 1u);
        SimpleAnimationOptions options = instances.begin()->second.options;
        instances.clear();
        if (options.callback)
            options.callback(options.block);
    }

    std::vector<Play> plays;
    std::map<const i32*, Instance> instances;
};

struct AnimationNodes : WorldActionNodes {
    AnimationNodes() {
        // The unit has a root and an arm, node 1, which is the single node in the group clip. The
        // animation is one second long.
        kit.add_unit("units/animated",
                     "node root\nnode arm parent=0\nsimple_animation " +
                         data_writer::to_hex(data_writer::write_animation("length 1\n")) +
                         "\nanimation_group clip nodes=1\n");
        animated = kit.spawn("units/animated");
        // The world's own player is kept for the destructor, which swaps it back. The unit has
        // already been spawned with that player in place, so spawning adds nothing to plays.
        kept = world.services().simple_animation_player;
        world.stand_in_services().simple_animation_player = &player;
    }
    // This body runs before the member player is destroyed and before the base fixture takes the
    // world down, so the world never holds the address of a dead player.
    ~AnimationNodes() override { world.stand_in_services().simple_animation_player = kept; }

    SimpleAnimationPlayer* kept;
    ScriptedAnimationPlayer player;
    Unit* animated = nullptr;
};

// From 30 to 60 frames (1 s to 2 s) at speed 2; lists: finished forward, finished backward.
const char* animation_control_graph = R"(variable u unit
variable from number 30
variable to number 60
variable speed number 2
variable group id clip
variable other id none
node animation_control words=$from,$to,$speed,0,$u,$group,state list=1 list=2
node 1
node 1
node animation_control words=$from,$to,$speed,0,$u,$other,state list= list=
)";

TEST_F(AnimationNodes, AnimationControlPausesResumesAndPlaysBackFromTheEnd) {
    Graph graph(animation_control_graph);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    set_unit(graph, animation_control_graph, "u", animated);
    // The graph runs as if it belonged to the animated unit, using that unit's own reference
    // table. That table must name the world as well, which is why the next line fills it in before
    // a node runs.
    FlowInstance context = graph.context(unit_owner(*animated), &animated->flow_references());
    animated->flow_references().world = world.services().owners;
    constexpr u32 play_forward = 0, pause = 1u << 16, play_backward = 2u << 16;

    context.run_node(play_forward);
    context.run_node(play_forward); // already playing forward
    ASSERT_EQ(player.plays.size(), 1u);
    EXPECT_NEAR(player.plays[0].from, 1.0f, 1e-6f);
    EXPECT_NEAR(player.plays[0].to, 2.0f, 1e-6f);
    // The first play passes a start of 0 although from is 1 s. Later plays pass a time that was
    // kept, as the checks below show.
    EXPECT_EQ(player.plays[0].start, 0.0f);
    EXPECT_EQ(player.plays[0].speed, 2.0f);

    // Stands for half a second of playing past from. Pausing has to pick this time up before it
    // stops the play, because stop() erases the instance.
    player.instances.begin()->second.time = 1.5f;
    context.run_node(pause);
    EXPECT_TRUE(player.instances.empty());
    context.run_node(play_forward);
    ASSERT_EQ(player.plays.size(), 2u);
    EXPECT_EQ(player.plays[1].start, 1.5f); // resumed where it paused
    player.finish();
    EXPECT_EQ(RunRecorder::runs(), Runs{1u});

    context.run_node(play_backward);
    ASSERT_EQ(player.plays.size(), 3u);
    EXPECT_NEAR(player.plays[2].from, 2.0f, 1e-6f);
    EXPECT_NEAR(player.plays[2].to, 1.0f, 1e-6f);
    // The player's clock last stood at 1.5, the start of the resumed play, and finish() does not
    // move it. The 2 s therefore comes from the play having been reported as finished, not from
    // asking the player.
    EXPECT_NEAR(player.plays[2].start, 2.0f, 1e-6f); // from the end the forward play reached
    // Playing backward swaps from and to and also turns the sign of the speed.
    EXPECT_EQ(player.plays[2].speed, -2.0f);
    player.finish();
    EXPECT_EQ(RunRecorder::runs(), (Runs{1u, 2u}));

    // A group the unit lacks plays nothing.
    context.run_node(3);
    // The count stays at 3: node 3 is given the group none, for which the unit has no entry.
    EXPECT_EQ(player.plays.size(), 3u);
}

TEST_F(AnimationNodes, SimpleAnimationPlaysWithDefaultsAndStops) {
    const char* text = "variable u unit\nvariable group id clip\n"
                       "node simple_animation words=-,-,-,1,$u,$group list=1 list=2\n"
                       "node 1\nnode 1\n";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    set_unit(graph, text, "u", animated);
    FlowInstance context = graph.context(0, &level_state);
    context.run_node(0);
    ASSERT_EQ(player.plays.size(), 1u);
    EXPECT_EQ(player.plays[0].from, 0.0f);
    // An argument left out as "-" reaches the player as FLT_MAX for the end and the start; the
    // node does not replace it with the clip's real length of one second.
    EXPECT_EQ(player.plays[0].to, FLT_MAX);
    EXPECT_EQ(player.plays[0].start, FLT_MAX);
    EXPECT_EQ(player.plays[0].speed, 1.0f);
    // This node has no output for a finished play, so it asks for no callback, unlike
    // animation_control.
    EXPECT_FALSE(player.plays[0].callback);
    context.run_node(1u << 16);
    EXPECT_TRUE(player.instances.empty());
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 2}));
}

// A sound world whose events start with the ids the test gives, noting finished callbacks.
class ScriptedOrvellaWorld final : public OrvellaWorld {
public:
    ScriptedOrvellaWorld() : OrvellaWorld(nullptr, false) {}

    // The test leaves the unit and position out of its node, so its events are expected on this
    // source, 1.
    u32 global_source() override { return 1; }
    // Notes the event even when it will not start; whether it did is told by the id returned.
    u32 trigger_event(u32 event, u32 source, StreamSource*, i32) override {
        triggered.push_back({event, source});
        return next_id;
    }
    void set_finished_callback(u32 id, const FinishedCallback& callback) override {
        finished[id] = callback;
    }
    void stop(u32 id) override { stopped.push_back(id); }

    // The starting value 0xFFFFFFFF means that the event did not start. A test sets a real id to
    // let events begin.
    u32 next_id = 0xFFFFFFFFu;
    std::vector<std::pair<u32, u32>> triggered;
    std::map<u32, FinishedCallback> finished;
    std::vector<u32> stopped;
};

TEST_F(WorldActionNodes, SoundEventRegistersItsEndOnlyForAnEventThatStarted) {
    ScriptedOrvellaWorld sounds;
    OrvellaWorld* kept = world.services().orvella_world;
    world.stand_in_services().orvella_world = &sounds;
    const char* text = "variable name id steps\n"
                       "node sound_event words=$name,-,-,-,state list=1 list=2 list=3\n"
                       "node 1\nnode 1\nnode 1\n";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context(unit_owner(*unit), &level_state);

    context.run_node(0); // the event does not start
    EXPECT_TRUE(sounds.finished.empty());
    sounds.next_id = 7;
    context.run_node(0);
    ASSERT_EQ(sounds.triggered.size(), 2u);
    EXPECT_EQ(sounds.triggered[1], (std::pair<u32, u32>{id32("steps"), 1}));
    ASSERT_EQ(sounds.finished.count(7), 1u);
    FinishedCallback callback = sounds.finished[7];
    // Ends the sound by hand, calling the registered function with its context and the id.
    callback.function(callback.context, 7);
    // The first 1 belongs to the event that did not start: pin 0 runs its list either way. The
    // second 1 is the started event, and the 3 comes from its end callback.
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1, 3}));

    context.run_node(1u << 16);
    // The node still has id 7 and passes it to stop, even though the end of that sound has been
    // reported.
    EXPECT_EQ(sounds.stopped, std::vector<u32>{7});
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1, 3, 2}));
    // sounds is a local and dies with this function, while the world lives on in the fixture, so
    // the former sound world goes back in first.
    world.stand_in_services().orvella_world = kept;
}

// The level's story 0 has one event track (id 7) with an event at 0.5 s; its flow plays it at
// double speed with the loop mode text MODE, and stops it on "halt".
std::string story_level(const std::string& mode) {
    // Nodes 2, 3 and 4 record what the story node does: 2 when it plays, 3 when it is stopped, and
    // 4 when track 7 reaches its event, which tracks:7 ties to the last list.
    return "unit 1 units/placed\nstory lift end=2\nnode_channel 0 0 2 keys=0:0,2:1\n"
           "event_track 7 0.5\nflow\nvariable mode string " +
           mode +
           " room=16\nvariable speed number 2\nevent go 0\nevent halt 1:0\n"
           "node event words=state list=1 list=1:1\n"
           "node level_story words=0,-,$speed,$mode,-,-,state,tracks:7 list=2 list=3 list=4\n"
           "node 1\nnode 1\nnode 1\nend\n";
}

TEST_F(WorldActionNodes, LevelStoryPlaysWithItsSettingsHearsItsEventsAndStops) {
    // "bounce" is not a mode the node knows, and the expected result is a story that does not loop
    // rather than one that does not play.
    struct Case {
        const char* mode;
        u32 loop_mode;
    } cases[] = {
        {"bounce", story_loop_none}, {"loop", story_loop}, {"ping_pong", story_loop_ping_pong}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The record is shared, so each case has to start with an empty one.
        RunRecorder::runs().clear();
        test::LoadedLevel resource(story_level(c.mode));
        ASSERT_NE(resource.level, nullptr);
        Matrix4x4 pose = Matrix4x4::identity();
        Level* level = world.load_level(resource.level, &pose, nullptr);
        ASSERT_NE(level, nullptr);
        Storyteller& stories = *world.services().storyteller;
        level->trigger_flow_event(id32("go"));
        ASSERT_EQ(stories.entry_count(), 1u);
        EXPECT_EQ(stories.entry(0).speed, 2.0f);
        EXPECT_EQ(stories.entry(0).loop_mode, c.loop_mode);
        EXPECT_EQ(RunRecorder::runs(), Runs{2});
        // At speed 2 a step of 0.3 s moves the story to 0.6 s. That passes the event at 0.5 s
        // once, but not the end at 2 s, so there is still a running story to halt.
        stories.advance(0.3f);
        stories.update();
        EXPECT_EQ(RunRecorder::runs(), (Runs{2, 4}));
        level->trigger_flow_event(id32("halt"));
        // Stopping takes the entry out of the storyteller, so each case begins with none and can
        // expect a count of 1.
        EXPECT_EQ(stories.entry_count(), 0u);
        EXPECT_EQ(RunRecorder::runs(), (Runs{2, 4, 3}));
        world.destroy_level(level);
    }
}

// Notes the source states a level's flow gives its sound scape.
struct NotedScape final : SoundScape {
    NotedScape() : SoundScape(nullptr) {}
    // The fixed group id 6 is what the level must hand back with each source state.
    u32 add_level_group(const Matrix4x4&, const u8*, const u8*) override { return 6; }
    void set_level_source_state(u32 group, u32 i, u32 state) override {
        states.push_back({group, i, state});
    }
    void remove_level_group(u32) override {}
    std::vector<std::vector<u32>> states;
};

TEST_F(WorldActionNodes, LevelSoundScapeNodeGivesItsSourceTheStateOfItsPin) {
    NotedScape scape;
    // The scape must be in place before the level loads, because the level gets its group id from
    // add_level_group.
    world.services().orvella_world->scape = &scape;
    test::LoadedLevel resource(
        "sound_scape 00000000\nflow\nevent go 0\n"
        "node event words=state list=1,1:1,5:1,2\n"
        "node level_sound_scape words=3\nnode level_sound_scape words=-\nend\n");
    ASSERT_NE(resource.level, nullptr);
    Matrix4x4 pose = Matrix4x4::identity();
    Level* level = world.load_level(resource.level, &pose, nullptr);
    ASSERT_NE(level, nullptr);
    level->trigger_flow_event(id32("go"));
    // The event's list enters node 1 at pins 0, 1 and 5, giving source 3 the states 0, 1 and 2, so
    // the state is not simply the pin number. Node 2 is entered too, but it names no source and
    // adds nothing.
    EXPECT_EQ(scape.states, (std::vector<std::vector<u32>>{{6, 3, 0}, {6, 3, 1}, {6, 3, 2}}));
    // The level goes while the scape is still installed, so its group can be removed from it;
    // after that the pointer to the local scape is cleared.
    world.destroy_level(level);
    world.services().orvella_world->scape = nullptr;
}

// Effects start with ids from 5 on; their poses and the later calls are noted.
class NotedParticles final : public ParticleWorld {
public:
    NotedParticles() : ParticleWorld(nullptr, nullptr, nullptr) {}
    // The entry is added before the id is worked out, so the first effect gets 4 + 1 = 5 and the
    // second 6.
    u32 create(u64 name, const Matrix4x4& pose) override {
        created.push_back({name, pose});
        return 4 + u32(created.size());
    }
    void link(u32 id, ParticleNodeRef node, const Matrix4x4& local, u32 policy) override {
        // Writes the link as text, with the z of the local pose cut to a whole number, so a test
        // can compare calls and their order as plain strings.
        calls.push_back("link " + std::to_string(id) + " node " + std::to_string(node.node) +
                        " z " + std::to_string(int(local.m[3][2])) + " policy " +
                        std::to_string(policy));
    }
    void stop_spawning(u32 id) override { calls.push_back("stop " + std::to_string(id)); }
    void destroy(u32 id) override { calls.push_back("destroy " + std::to_string(id)); }

    std::vector<std::pair<u64, Matrix4x4>> created;
    std::vector<std::string> calls;
};

TEST_F(WorldActionNodes, ParticleEffectStartsUnderItsUnitsNodeThenStopsAndGoes) {
    NotedParticles particles;
    ParticleWorld* kept = world.services().particle_world;
    world.stand_in_services().particle_world = &particles;
    // The first effect follows its node with policy 2; the second starts where the node is.
    const char* text = R"(variable u unit
variable at vector3 0,0,1
variable node id node0
node particle_effect words=id:effects/spark,$node,1,2,$at,-,$u,state
node particle_effect words=id:effects/spark,-,0,0,$at,-,$u,state
)";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    Unit* carrier = spawn_at(2, 0, 0);
    set_unit(graph, text, "u", carrier);
    FlowInstance context = graph.context(0, &level_state);
    // Pin 1 stops spawning. With no effect started it must add no call, which the exact list of
    // calls below confirms.
    context.run_node(1u << 16); // nothing started yet
    context.run_node(0);
    context.run_node(1u << 16);
    context.run_node(2u << 16);
    context.run_node(1);
    ASSERT_EQ(particles.created.size(), 2u);
    EXPECT_EQ(particles.created[0].first, IdHash64("effects/spark").id);
    // The carrier stands at x = 2 and the variable at adds 0,0,1 to its root node, so the effect
    // is created at x = 2, z = 1.
    EXPECT_EQ(particles.created[0].second.m[3][0], 2.0f);
    EXPECT_EQ(particles.created[0].second.m[3][2], 1.0f);
    // The link gets the offset relative to the node, z = 1, not the world pose. Stop and destroy
    // name effect 5, and effect 6 appears nowhere because node 1 does not follow its node.
    EXPECT_EQ(particles.calls,
              (std::vector<std::string>{"link 5 node 0 z 1 policy 2", "stop 5", "destroy 5"}));
    // A connected unit that is gone starts nothing.
    world.destroy_unit(carrier);
    context.run_node(0);
    EXPECT_EQ(particles.created.size(), 2u);
    world.stand_in_services().particle_world = kept;
}

// A world whose sound world plays through an output on a test device, with a "wav" tone.
struct SoundNodes : ::testing::Test {
    // Has its own setup instead of building on WorldFlowNodes, as these nodes need sound output
    // but no Lua. The "wav" type is registered before a resource of that type is added.
    SoundNodes() {
        saved.assign(flow_node_table, flow_node_table + flow_node_types);
        install_world_flow_nodes();
        kit.resources.manager().add_type(IdHash64("wav").id);
        kit.resources.add(
            "wav", "sounds/tone",
            data_writer::wav_resource(data_writer::wave_file(data_writer::tone(441, 0.1f))));
        kit.add_unit("units/speaker", "node root\nnode cone parent=0 position=0.0,0.0,2.0\n");
        // The output is taken from the sound world's own allocator and handed over with
        // set_output; the fixture does not free it.
        SoundOutput* output = make_object<SoundOutput>(sounds().allocator, "");
        EXPECT_TRUE(output->initialize());
        sounds().set_output(output);
        state.world = kit.world->services().owners;
    }
    ~SoundNodes() override { std::copy(saved.begin(), saved.end(), flow_node_table); }
    SoundWorld& sounds() { return *kit.world->services().sound_world; }

    std::vector<FlowNodeEntry> saved;
    // Declared before kit, so the device is there when the output is initialized and is still
    // there while the world is taken down.
    test::InstalledTestDevice device;
    test::WorldKit kit;
    LuaReferenceTable state;
};

TEST_F(SoundNodes, PlaySoundPlacesItsSoundOnAUnitsNodeAtAPositionOrNowhereAndStopsIt) {
    const char* text = R"(variable u unit
variable at vector3 1,2,3
node play_sound words=id:sounds/tone,1,30.0,0.5,$u,id32:cone,1,-,state
node play_sound words=id:sounds/tone,0,10.0,1.0,-,0,0,$at,state
node play_sound words=id:sounds/tone,0,10.0,1.0,-,0,0,-,state
)";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    Unit* speaker = kit.spawn("units/speaker");
    u32 reference = speaker->reference_handle();
    std::memcpy(graph.instance.data() + data_writer::flow_variable_offset(text, "u"), &reference,
                4);
    FlowInstance context = graph.context(0, &state);
    // Reads a node's current sound id from where the node keeps it. The arguments begin 8 bytes
    // into the node; the resource id fills two words and seven single words follow, so state is
    // word 9, at byte 36. That word is an offset into the instance memory. Being a lambda, it
    // reads the id afresh at each call.
    auto sound_id = [&](u32 node) {
        return word_at(graph.instance.data(), word_at(context.node_at(node) + 8, 36));
    };
    for (u32 node = 0; node < 3; ++node)
        context.run_node(node);

    SoundVoice* on_unit = sounds().voice(sound_id(0));
    SoundVoice* placed = sounds().voice(sound_id(1));
    SoundVoice* nowhere = sounds().voice(sound_id(2));
    ASSERT_TRUE(on_unit && placed && nowhere);
    EXPECT_TRUE(on_unit->positional);
    // The sound starts at the cone, which lies 2 along z from the unit's root, and not at the root
    // itself.
    EXPECT_EQ(on_unit->pose.m[3][2], 2.0f);
    EXPECT_EQ(on_unit->range, 30.0f);
    EXPECT_EQ(on_unit->volume_factor, 0.5f);
    // One link for three sounds: only the sound on the unit's node has to follow something.
    ASSERT_EQ(sounds().links.size(), 1u);
    EXPECT_EQ(sounds().links[0].id, sound_id(0));
    EXPECT_EQ(sounds().links[0].owner, unit_owner(*speaker));
    EXPECT_TRUE(placed->positional);
    EXPECT_EQ(placed->pose.m[3][1], 2.0f);
    EXPECT_EQ(placed->range, 10.0f);
    // With neither a unit nor a position given, the sound plays without a place in the world.
    EXPECT_FALSE(nowhere->positional);

    // The id is saved first because stopping resets the node's own copy to 0xFFFFFFFF, as the last
    // check shows.
    u32 stopped = sound_id(0);
    context.run_node(1u << 16);
    EXPECT_EQ(sounds().voice(stopped), nullptr);
    EXPECT_EQ(sound_id(0), 0xFFFFFFFFu);
}

const char* physics_properties = "actor_template dynamic dynamic mass 1\n";

// Builds a world on a fake physics SDK with one ball. global and sdk are declared before kit
// because members are built in that order and kit takes the address of sdk.
struct PhysicsNodes : ::testing::Test {
    PhysicsNodes() {
        saved.assign(flow_node_table, flow_node_table + flow_node_types);
        install_world_flow_nodes();
        kit.add_unit("units/ball", "node root\nactor body template=dynamic node=root\n"
                                   "shape kind=0 params=0.5\n");
        ball = kit.spawn("units/ball");
        state.world = kit.world->services().owners;
    }
    ~PhysicsNodes() override { std::copy(saved.begin(), saved.end(), flow_node_table); }
    // Asks the physics body itself for its velocity, so a test sees what the push did rather than
    // what the node was told. It needs the ball to have a dynamic first actor.
    Vector3 velocity() const {
        physx::Vec3 v = ball->actor_list()[0]->physx_actor->as_rigid_dynamic()->linear_velocity();
        return {v.x, v.y, v.z};
    }

    std::vector<FlowNodeEntry> saved;
    test::GlobalPhysicsProperties global{physics_properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    LuaReferenceTable state;
    RunRecorder recorder;
    Unit* ball = nullptr;
};

TEST_F(PhysicsNodes, PushWithMassOneOnABodyOfMassOneHalvesTheVelocity) {
    const char* text = R"(variable u unit
variable actor raw_pointer
variable mass number 1
variable v vector3 0,0,8
node push words=$u,-,$v,$mass,- list=2
node push words=-,$actor,-,-,- list=2
node 1
)";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    ASSERT_NE(ball, nullptr);
    ASSERT_TRUE(ball->actor_list()[0]);
    u32 reference = ball->reference_handle();
    std::memcpy(graph.instance.data() + data_writer::flow_variable_offset(text, "u"), &reference,
                4);
    FlowInstance context = graph.context(0, &state);
    context.run_node(0);
    // A push of 8 with mass 1 against a body of mass 1 is shared between both masses: 8 * 1 / (1 +
    // 1) = 4.
    EXPECT_NEAR(velocity().z, 4.0f, 1e-5f);

    // An actor variable is used only when it names a live actor: a stray pointer pushes nothing,
    // the actor itself takes the default push (0, 0, 10) with mass 1.
    u8* actor = graph.instance.data() + data_writer::flow_variable_offset(text, "actor");
    // The address of a local variable: readable memory, but no actor. The velocity must stay at 4
    // after this run.
    void* stray = &reference;
    std::memcpy(actor, &stray, 8);
    context.run_node(1);
    EXPECT_NEAR(velocity().z, 4.0f, 1e-5f);
    std::memcpy(actor, &ball->actor_list()[0], 8);
    context.run_node(1);
    // The default push adds to the velocity already there: 4 + 10 * 1 / (1 + 1) = 9.
    EXPECT_NEAR(velocity().z, 9.0f, 1e-5f);
    // Three runs of node 2 from three calls: the list runs even when the stray pointer pushed
    // nothing.
    EXPECT_EQ(RunRecorder::runs(), (Runs{2, 2, 2}));
}

TEST_F(PhysicsNodes, CollisionSwitchTurnsTheActorInItsSlot) {
    Graph graph("node collision_switch words=block:16 list=\n");
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context(0, &state);
    Actor* actor = ball->actor_list()[0];
    context.run_node(1u << 16); // an empty slot names no actor
    EXPECT_TRUE(actor->is_collision_enabled());
    // The actor pointer itself is passed here, marked by flow_raw_actor_argument, whereas place()
    // passes the address of a handle. It fills the slot that block:16 sets aside in the node.
    context.trigger_input_with_unit(0, flow_raw_actor_argument, actor);
    // Pin 1 turns collision off and pin 0, below, turns it on again. Both act on the actor left in
    // the slot, so it need not be passed again.
    context.run_node(1u << 16);
    EXPECT_FALSE(actor->is_collision_enabled());
    context.run_node(0);
    EXPECT_TRUE(actor->is_collision_enabled());
}

} // namespace
} // namespace korvalin::world_flow_nodes_test
