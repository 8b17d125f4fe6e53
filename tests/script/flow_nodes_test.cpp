/*
 * Runs the flow nodes that need no Lua in small text graphs and compares the runs noted by the
 * RunRecorder, or the bytes the nodes wrote. A Graph owns both the resource and its instance data,
 * so a gate's state or a stored actor lasts from run to run even when the context is made anew.
 * The logic tests drive nodes by pin, the sub-flow tests add the data of a nested graph, and the
 * layout test wants its graphs refused by the check. The physics tests pass event records to nodes
 * and resolve the references in them through a stub world.
 */
#include "foundation/math/random.h"
#include "foundation/text/id_hash.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "tests/script/flow_fixture.h"
#include "tools/data_writer/flow_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using namespace test::flow;
using data_writer::flow_variable_offset;

// Packs a run target with the pin in the upper 16 bits and the node index in the lower ones, so
// pin(3, 1) is 0x30001. A node index of 65536 or more would spill into the pin.
u32 pin(u32 p, u32 node) {
    return p << 16 | node;
}

// The offset is worked out from the text, so it must be the text the graph was built from, and T
// must have the size of the variable. Copying the bytes avoids any demand on their alignment.
template <class T> T value_at(const Graph& graph, const std::string& text, const char* name) {
    T value;
    std::memcpy(&value, graph.instance.data() + flow_variable_offset(text, name), sizeof value);
    return value;
}

// Each case runs targets in order and lists the nodes of type 1 that ran (as targets).
TEST(FlowLogicNodes, RunTheirListsByPinAndState) {
    // The gate case shows how to read these: pin 0 passes when the gate is open, pin 1 opens it
    // and pin 2 closes it. It starts closed, so of five runs just the third reaches node 1. In a
    // list, 3:1 means pin 3 of node 1. The float cases write NaN (0x7FC00000) and -0.0
    // (0x80000000) as integers to fix their exact bits.
    struct Case {
        const char* what;
        const char* graph;
        std::vector<u32> run;
        std::vector<u32> ran;
    } cases[] = {
        {"gate closed, opened, closed again",
         "node gate words=state list=1\nnode 1\n",
         {pin(0, 0), pin(1, 0), pin(0, 0), pin(2, 0), pin(0, 0)},
         {1}},
        {"flip-flop alternates from A",
         "node flip_flop words=state list=1 list=2\nnode 1\nnode 1\n",
         {0, 0, 0},
         {1, 2, 1}},
        {"once runs its list once", "node once words=state list=1\nnode 1\n", {0, 0, 0}, {1}},
        {"sequence runs the non-empty lists in order",
         "node sequence list=2 list= list=1,2 list= list= list= list= list=3:1\nnode 1\nnode 1\n",
         {0},
         {2, 1, 2, pin(3, 1)}},
        {"compare equal floats: less or equal, equal, greater or equal",
         "variable a number 2\nvariable b number 2\n"
         "node compare_floats words=$a,$b list=1 list=2 list=3 list=4 list=5\n"
         "node 1\nnode 1\nnode 1\nnode 1\nnode 1\n",
         {0},
         {2, 3, 4}},
        {"compare a below b: less, less or equal",
         "variable a number 1\nvariable b number 2\n"
         "node compare_floats words=$a,$b list=1 list=2 list=3 list=4 list=5\n"
         "node 1\nnode 1\nnode 1\nnode 1\nnode 1\n",
         {0},
         {1, 2}},
        {"compare a above an unconnected b (0): greater or equal, greater",
         "variable a number 1\n"
         "node compare_floats words=$a,- list=1 list=2 list=3 list=4 list=5\n"
         "node 1\nnode 1\nnode 1\nnode 1\nnode 1\n",
         {0},
         {4, 5}},
        {"compare with NaN counts as less",
         "variable a integer 0x7FC00000\nvariable b number 1\n"
         "node compare_floats words=$a,$b list=1 list=2 list=3 list=4 list=5\n"
         "node 1\nnode 1\nnode 1\nnode 1\nnode 1\n",
         {0},
         {1, 2}},
        {"equal strings",
         "variable a string abc room=8\nvariable b string abc\n"
         "node compare_values words=7,$a,7,$b list=1 list=2\nnode 1\nnode 1\n",
         {0},
         {1}},
        {"strings differing in case",
         "variable a string abc\nvariable b string abC\n"
         "node compare_values words=7,$a,7,$b list=1 list=2\nnode 1\nnode 1\n",
         {0},
         {2}},
        {"-0.0 and +0.0 differ bytewise",
         "variable a integer 0x80000000\nvariable b integer 0\n"
         "node compare_values words=5,$a,5,$b list=1 list=2\nnode 1\nnode 1\n",
         {0},
         {2}},
        {"equal bytes of different types differ",
         "variable a integer 3\nvariable b integer 3\n"
         "node compare_values words=10,$a,1,$b list=1 list=2\nnode 1\nnode 1\n",
         {0},
         {2}},
        {"compare values with an unconnected side runs nothing",
         "variable a integer 3\n"
         "node compare_values words=10,$a,10,- list=1 list=2\nnode 1\nnode 1\n",
         {0},
         {}},
        {"dependencies run first, each on pin 0",
         "node 1\nnode sequence deps=0,2 list=3:2 list= list= list= list= list= list= list=\n"
         "node 1\n",
         {pin(5, 1)},
         {0, 2, pin(3, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, which also empties the list of runs shared by all recorders.
        RunRecorder recorder;
        Graph graph(c.graph);
        ASSERT_EQ(graph.resource().check(true), nullptr);
        // Each run gets its own context, so what a node remembers must lie in the graph's instance
        // data.
        for (u32 target : c.run)
            graph.context().run_node(target);
        EXPECT_EQ(RunRecorder::runs(), c.ran);
    }
}

TEST(FlowLogicNodes, AccumulatorCopyAndNameToIdWriteTheirVariables) {
    const std::string text = R"(
variable input number 1.5
variable total number 10
variable copied number 0
variable name string level_start
variable id id
node accumulator words=4.0,$input,$total list=4
node copy words=$total,$copied
node name_to_id words=$name,$id
node name_to_id words=-,$id
node 1
)";
    RunRecorder recorder;
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context();
    // The total starts at 10. Pin 0 adds the input of 1.5 twice, giving 11.5 and 13, pin 1 takes
    // it away again, and pin 2 sets the total to the node's own constant, 4.
    float expected[] = {11.5f, 13.0f, 11.5f, 4.0f};
    u32 pins[] = {0, 0, 1, 2};
    for (u32 i = 0; i < 4; ++i) {
        context.run_node(pin(pins[i], 0));
        EXPECT_EQ(value_at<float>(graph, text, "total"), expected[i]) << i;
    }
    EXPECT_EQ(RunRecorder::runs().size(), 4u); // the list runs on every pin

    context.run_node(1);
    // Node 1 copies the total as the last accumulator run left it.
    EXPECT_EQ(value_at<float>(graph, text, "copied"), 4.0f);
    context.run_node(2);
    EXPECT_EQ(value_at<u64>(graph, text, "id"), IdHash64("level_start").id);
    // Node 3 has no name connected. It writes the id of the empty string over the one node 2
    // stored, rather than leaving the variable alone.
    context.run_node(3);
    EXPECT_EQ(value_at<u64>(graph, text, "id"), IdHash64("").id);
}

TEST(FlowLogicNodes, RandomNodesDrawFromTheEngineGenerator) {
    const std::string text = R"(
variable low number 2
variable high number 4
variable result number 0
node random_float words=$low,$high,$result
node random_output words=state:0xFFFFFFFF list= list=2 list= list=3 list= list= list= list=
node 1
node 1
node random_output words=state:0xFFFFFFFF list= list= list= list= list= list= list= list=2
)";
    RunRecorder recorder;
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context();

    seed_global_random(12345);
    // One step of the generator, wrapped to 32 bits. Dividing it by 2^32 gives a fraction, which
    // is scaled by high - low = 2 and moved up by low = 2.
    u32 next = 12345u * 1664525u + 1013904223u;
    context.run_node(0);
    EXPECT_EQ(value_at<float>(graph, text, "result"),
              float(next) * (1.0f / 4294967296.0f) * 2.0f + 2.0f);

    // Two non-empty lists: after the first choice the same list never runs twice in a row.
    for (u32 i = 0; i < 40; ++i)
        context.run_node(1);
    // A reference to the recorder's shared list, so it follows later runs and is emptied by the
    // clear below.
    const std::vector<u32>& runs = RunRecorder::runs();
    ASSERT_EQ(runs.size(), 40u);
    for (u32 i = 1; i < runs.size(); ++i)
        EXPECT_NE(runs[i], runs[i - 1]) << i;

    // One non-empty list: always that one, and no draw is taken.
    RunRecorder::runs().clear();
    seed_global_random(7);
    context.run_node(4);
    context.run_node(4);
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{2, 2}));
    // The first number after seed 7 is still to come, which shows that neither run of node 4 took
    // a draw.
    EXPECT_EQ(global_random(), 7u * 1664525u + 1013904223u);
}

TEST(FlowLogicNodes, AnEventNodeBlocksItsEventsUntilRunOnPinZero) {
    RunRecorder recorder;
    // For an event the pin names the output list: go reaches node 0 on pins 0 and 1, so its first
    // and second lists both run.
    Graph graph("event go 0 1:0\nnode event words=state list=1 list=2\nnode 1\nnode 1\n");
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context();
    u32 go = id32("go");
    context.trigger_event(go);
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{1, 2}));

    // Running the node on pin 1 blocks its events, so go does nothing; running it on pin 0 lets
    // them through again.
    std::vector<std::vector<u32>> expected = {{}, {1, 2}};
    u32 pins[] = {1, 0};
    for (u32 i = 0; i < 2; ++i) {
        RunRecorder::runs().clear();
        context.run_node(pin(pins[i], 0));
        context.trigger_event(go);
        EXPECT_EQ(RunRecorder::runs(), expected[i]) << i;
    }
}

// The sub-flow copies x in from a, copies it to y, runs its output list and signals pin 3 to
// its node, which copies y out to b and runs its list.
TEST(FlowSubFlowNode, SendsEventsAndSignalsBackThroughItsBindings) {
    FlowResources flows;
    flows.add("inner", R"(
variable x number 0
variable y number 0
event go 0
node relay list=1,2
node copy words=$x,$y
node subflow_output words=3
node 1
output_list 3
)");
    const std::string text = R"(
variable a number 5
variable b number 0
node 1
subflow inner send=go listen=3 in=x:a out=y:b list=0
)";
    Graph outer(text);
    FlowResource graph = outer.resource();
    ASSERT_EQ(graph.check(true), nullptr);
    // The sub-flow's data is placed right behind the graph's own. The size must be taken before
    // the resize, as it is also the offset where that data begins.
    u32 own = u32(outer.instance.size());
    u32 extra = graph.instance_data_size(flows.resources.manager());
    ASSERT_NE(extra, FlowResource::refused);
    outer.instance.resize(own + extra);
    // Has to come after the resize, which may move the bytes, and before the first run, since an
    // unresolved sub-flow node runs as one without a graph.
    graph.init_subflows(outer.instance.data() + own, outer.instance.data());

    RunRecorder recorder;
    FlowInstance context = outer.context();
    context.run_node(pin(0, 1));
    // The 5 travels from a to x, is copied to y inside the sub-flow and comes out in b.
    EXPECT_EQ(value_at<float>(outer, text, "b"), 5.0f);
    // The inner output list (inner node 3), then this graph's list (node 0).
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{3, 0}));

    // Pin 1 (after the one event) enables, pin 2 disables: disabled, only enabling is heard.
    struct Step {
        u32 pin;
        float a;
        float b;
    } steps[] = {{2, 6, 5}, {0, 7, 5}, {1, 8, 5}, {0, 9, 9}};
    // After pin 2 the event with a = 7 is ignored and b keeps its 5. Pin 1 enables the node
    // without sending anything, so 8 does not arrive either; the event after it brings the 9.
    for (const Step& step : steps) {
        std::memcpy(outer.instance.data() + flow_variable_offset(text, "a"), &step.a, 4);
        context.run_node(pin(step.pin, 1));
        EXPECT_EQ(value_at<float>(outer, text, "b"), step.b) << step.pin;
    }
}

// Loaded data may hold anything where owners later write a sub-flow's graph and block: a
// sub-flow node no owner resolved runs as one without a graph.
TEST(FlowSubFlowNode, StrayAddressBytesInLoadedDataAreNeverFollowed) {
    FlowResources flows;
    std::string data = flow_graph("node 1\nsubflow inner send=go list=0\n").data;
    const auto* bytes = reinterpret_cast<const u8*>(data.data());
    // The node table holds one offset per node, 4 bytes each, so the entry at 4 is the sub-flow
    // node.
    u32 node = word_at(bytes, word_at(bytes, flow_header_node_table) + 4);
    set_word(data, node + 16, 0xBFFF8000u);
    set_word(data, node + 24, 0x7FFFFFF0u);
    flows.resources.add("flow", "stray", data);
    FlowResource* graph = flows.find("stray");
    ASSERT_TRUE(resource_present(graph));
    // Holds just the graph's own data, filled from the defaults. As init_subflows is not called,
    // the node stays unresolved.
    std::vector<u8> instance(graph->own_instance_size());
    std::memcpy(instance.data(), graph->data + word_at(graph->data, flow_header_defaults),
                instance.size());
    RunRecorder recorder;
    FlowInstance context{graph->data, instance.data(), nullptr, 0, flow_owner_level};
    context.run_node(pin(0, 1));
    // The node sends one event, on pin 0, so this pin lies far past those it knows.
    context.run_node(pin(0xFFFF, 1));
    context.trigger_input(0);
    EXPECT_TRUE(RunRecorder::runs().empty());
}

// Units reach nodes by the events and links that name them; a node that cannot keep the unit
// leaves its instance data as it was.
TEST(FlowLogicNodes, NodesThatCannotKeepAUnitIgnoreIt) {
    // Stands for a unit's reference: the physics nodes must not read it as an event record.
    std::vector<u8> unit(64, 0xAB);
    // The unit node has no variable to write to, and nodes 12, 13 and 36 expect a physics record,
    // not a unit.
    for (const char* text : {"node unit words=- send=hit\nevent hit 0\n",
                             "node 12 words=block:16 list=\nevent hit 0\n",
                             "node 13 words=block:60 list=\nevent hit 0\n",
                             "node 36 words=block:16 list=\nevent hit 0\n"}) {
        SCOPED_TRACE(text);
        Graph graph(text);
        ASSERT_EQ(graph.resource().check(true), nullptr);
        std::vector<u8> before = graph.instance;
        // The flow_unit_argument value tells the node what kind of thing the pointer leads to;
        // without it the 0xAB bytes could be taken for an event's references.
        graph.context().trigger_event_with_unit(id32("hit"), flow_unit_argument, unit.data());
        EXPECT_EQ(graph.instance, before);
    }
}

TEST(FlowResource, NodeLayoutsMustLieInsideTheGraph) {
    // A level story of 100 event tracks whose ids (-1 each) fill the bytes past its two lists.
    std::string story = "node level_story words=0,-,-,-,-,-,state,tracks:0xFFFFFFFF";
    // Starts at 1 because the first track is already in the text.
    for (int i = 1; i < 100; ++i)
        story += "/0xFFFFFFFF";
    story += " list= list=\n";
    // In the last two cases the offset itself is valid: a number has 4 bytes, while an id needs 8
    // and a velocity more than 4, so the check has to count the length too.
    struct Case {
        const char* what;
        std::string graph;
    } cases[] = {
        {"state past the instance data", "node gate words=0x100000 list=\n"},
        {"state inside the instance header", "node once words=4 list=\n"},
        {"variable past the instance data", "node copy words=-,0x100000\n"},
        {"list naming no node", "node flip_flop words=state list=7 list=\n"},
        {"value type unknown",
         "variable a integer\nnode compare_values words=12,$a,1,$a list= list=\n"},
        {"event pin without a list", "event go 2:0\nnode event words=state list= list=\n"},
        {"level story with fewer lists than story events", story},
        {"level story tracks past the instance data",
         "node level_story words=0,-,-,-,-,-,state,2,0x100000 list= list= list= list=\n"},
        {"spawn pose cut short by the end of the data", "node spawn_unit words=id:u,1,2\n"},
        {"id variable with room for four bytes",
         "variable n number\nnode node_transform words=-,$n,-,-\n"},
        {"push whose velocity runs past the instance data",
         "variable m number\nnode push words=-,-,$m,-,- list=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph graph(c.graph);
        // The check returns null for a sound layout and a text naming the problem otherwise.
        const char* problem = graph.resource().check(true);
        EXPECT_NE(problem, nullptr);
    }
}

// References in these records are {pointer, serial}; serial 1 resolves, to unit 40 for actors
// and to no unit for movers.
struct PhysicsEvents : ::testing::Test {
    // A resolver is a plain function pointer, so these lambdas capture nothing and resolve is
    // static. The nodes reach them through the owner's world, which makes the last assignment
    // necessary.
    PhysicsEvents() {
        world.actors = [](const void* reference) { return resolve(reference, 40); };
        world.movers = [](const void* reference) {
            return resolve(reference, UnitReference::invalid());
        };
        owner.world = &world;
    }

    // Reads the pointer from the first 8 bytes and the serial from the next 4. Any serial other
    // than 1 counts as stale and gives a null object with an invalid unit.
    static FlowPhysicsObject resolve(const void* reference, u32 unit) {
        void* object;
        i32 serial;
        std::memcpy(&object, reference, 8);
        std::memcpy(&serial, static_cast<const u8*>(reference) + 8, 4);
        return serial == 1 ? FlowPhysicsObject{object, unit}
                           : FlowPhysicsObject{nullptr, UnitReference::invalid()};
    }
    // A record {payload size; type; first reference; other reference; ten words 1..10}, its
    // payload cut to size bytes.
    static std::vector<u8> record(u32 size, void* first, i32 first_serial, void* other,
                                  i32 other_serial) {
        // 8 bytes of header and 72 of payload: two references of 16 bytes, then ten words of 4.
        // The buffer has its full length whatever size says, so a size of 32 means that the words
        // are present but must not be used.
        std::vector<u8> bytes(8 + 72);
        std::memcpy(&bytes[0], &size, 4);
        std::memcpy(&bytes[8], &first, 8);
        std::memcpy(&bytes[16], &first_serial, 4);
        std::memcpy(&bytes[24], &other, 8);
        std::memcpy(&bytes[32], &other_serial, 4);
        for (u32 i = 0; i < 10; ++i) {
            u32 word = i + 1;
            std::memcpy(&bytes[40 + 4 * i], &word, 4);
        }
        return bytes;
    }
    // The bytes of node 0's argument slot after the record reached it.
    std::vector<u8> slot_after(Graph& graph, std::vector<u8>& event, u32 bytes, u32 argument = 0) {
        FlowInstance context = graph.context(0, &owner);
        // The node is given the payload, with the size and type in the 8 bytes before it.
        context.trigger_input_with_unit(0, argument, event.data() + 8);
        // The word at offset 8 of the node holds the offset of its slot in the instance data.
        const u8* at = graph.instance.data() + flow_word(context.node_at(0), 8);
        return {at, at + bytes};
    }
    // Builds the expected slot from pairs of offset and value, zero elsewhere. A value takes 8
    // bytes where they fit and 4 at the very end. A 32-bit unit such as 40 therefore also writes
    // zeros into the next word, which relies on the low bytes coming first.
    static std::vector<u8> slot(std::initializer_list<std::pair<u32, u64>> fields, u32 bytes) {
        std::vector<u8> out(bytes);
        for (auto [at, value] : fields)
            std::memcpy(&out[at], &value, at + 8 <= bytes ? 8 : 4);
        return out;
    }
    static u64 address(void* pointer) { return reinterpret_cast<u64>(pointer); }

    WorldStub world;
    LuaReferenceTable owner;
    // Stand for the two actors or movers by their addresses; their values play no part.
    int a = 0;
    int b = 0;
};

// Writes the words 1 to 10 from offset at on, 40 bytes in all, which fills a slot of 60 from 20 or
// one of 56 from 16. It must follow slot(), whose 8-byte unit at 16 would otherwise overwrite the
// word at 20.
std::vector<u8> contact_words(std::vector<u8> slot, u32 at) {
    for (u32 i = 0; i < 10; ++i) {
        u32 word = i + 1;
        std::memcpy(&slot[at + 4 * i], &word, 4);
    }
    return slot;
}

TEST_F(PhysicsEvents, EventNodesStoreTheResolvedPartiesAndContactWords) {
    // Two kinds of missing unit differ here: a stale actor stores 0xFFFF and no object, while a
    // mover that resolves without a unit stores 0 and keeps its object.
    struct Case {
        const char* what;
        const char* graph;
        std::vector<u8> event;
        std::vector<u8> expected;
    } cases[] = {
        {"an actor event keeps the other actor and its unit", "node 12 words=block:16 list=\n",
         record(36, &a, 1, &b, 1), slot({{0, 40}, {8, address(&b)}}, 16)},
        {"a stale actor reads as none", "node 12 words=block:16 list=\n", record(36, &a, 1, &b, 2),
         slot({{0, 0xFFFF}}, 16)},
        {"a contact keeps both actors, the other's unit and the contact words",
         "node 13 words=block:60 list=\n", record(80, &a, 1, &b, 1),
         contact_words(slot({{0, address(&a)}, {8, address(&b)}, {16, 40}}, 60), 20)},
        {"a record of two references gives zero contact words", "node 13 words=block:60 list=\n",
         record(32, &a, 1, &b, 1), slot({{0, address(&a)}, {8, address(&b)}, {16, 40}}, 60)},
        {"a hit keeps the actor hit and the contact words", "node 14 words=block:56 list=\n",
         record(72, &a, 1, &b, 1), contact_words(slot({{0, 40}, {8, address(&b)}}, 56), 16)},
        {"a mover without a unit gives unit 0", "node 15 words=block:16 list=\n",
         record(32, &a, 1, &b, 1), slot({{0, 0}, {8, address(&b)}}, 16)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph graph(c.graph);
        ASSERT_EQ(graph.resource().check(true), nullptr);
        // The expected bytes set how much of the slot is read, so padding and unused words are
        // compared as well.
        EXPECT_EQ(slot_after(graph, c.event, u32(c.expected.size())), c.expected);
    }
}

TEST_F(PhysicsEvents, ACollisionSwitchKeepsItsUnitWhenTheActorIsGone) {
    Graph graph("node 36 words=block:16 list=\n");
    std::vector<u8> touched = record(36, &a, 1, &b, 1);
    std::vector<u8> stale = record(36, &a, 1, &b, 9);
    EXPECT_EQ(slot_after(graph, touched, 16), slot({{0, 40}, {8, address(&b)}}, 16));
    // The same graph is run again, so the 40 is what the first event left behind. The actor is
    // cleared, but the unit is not replaced by 0xFFFF as node 12 does.
    EXPECT_EQ(slot_after(graph, stale, 16), slot({{0, 40}}, 16));
    // A level hands the node its own actor directly.
    FlowInstance context = graph.context();
    // The pointer is the actor itself, not a reference to resolve, and this context has no owner
    // through which a resolver could be reached.
    context.trigger_input_with_unit(0, flow_raw_actor_argument, &a);
    // Compares just the 8 bytes at offset 8 of the slot, where the actor is kept.
    EXPECT_EQ(std::vector<u8>(graph.instance.begin() + flow_word(context.node_at(0), 8) + 8,
                              graph.instance.begin() + flow_word(context.node_at(0), 8) + 16),
              slot({{0, address(&a)}}, 8));
}

} // namespace
} // namespace korvalin
