/*
 * Builds small flow graphs from text and checks how they run, how their data is laid out and when
 * they are refused. A Graph keeps the written data and an instance block; resource() views the
 * graph for checking and sizing, and context() runs it. Runs leave their targets in RunRecorder,
 * whose list grows until a test clears it. Embedded graphs get their own blocks behind the outer
 * one, so that memory is sized first, then initialised, and bound again whenever it moves. The
 * binding tests copy variables between two such blocks and look at the bytes next to each copy.
 */
#include "script/flow/flow_instance.h"

#include "foundation/text/id_hash.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "script/lua_stack.h"
#include "script/unit_reference.h"
#include "tests/script/flow_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/flow_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using namespace test::flow;

using data_writer::flow_graph;
using data_writer::flow_variable_offset;

// Nodes are numbered from 0 in the order written. A list entry is input:node and is recorded as
// input << 16 | node, so list=3:0 on node 3 gives 3 << 16. Node 5 aims at input 7 of node 4, the
// one node here with a dependency. The type 49 nodes only pass the run on and leave no record of
// their own.
constexpr const char* relays = R"(
node 1
node 49 list=1:0
node 49 list=2:0
node 49 list=3:0
node 1 deps=0
node 49 list=7:4
)";

TEST(FlowInstance, EventsRunTheirEntriesInTableOrder) {
    RunRecorder recorder;
    std::vector<std::string> names = {"alpha", "beta", "gamma"};
    // The event table is kept in order of id, so sorting the names the same way makes names[0] the
    // lowest id and names[2] the highest, whatever they hash to. The lookups of absent ids below
    // depend on knowing those two ends.
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return id32(a.c_str()) < id32(b.c_str()); });
    // The events are written with the middle id first, so the table comes out in order only if the
    // writer sorts it. The middle event lists its nodes as 3 1 2, an order that neither sorting
    // nor reversing would produce by accident.
    Graph graph(std::string(relays) + "event " + names[1] + " 3 1 2\nevent " + names[0] +
                " 5\nevent " + names[2] + " 2\n");
    ASSERT_EQ(graph.resource().check(true), nullptr);
    FlowInstance context = graph.context();

    context.trigger_event(id32(names[1].c_str()));
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{3 << 16, 1 << 16, 2 << 16}));

    // Ids that the table does not hold, between its entries and past both ends.
    RunRecorder::runs().clear();
    for (u32 id : {id32(names[0].c_str()) + 1, id32(names[2].c_str()) + 1, 0u})
        context.trigger_event(id);
    EXPECT_TRUE(RunRecorder::runs().empty());

    // A node's dependencies run first, with their own index as target.
    context.trigger_event(id32(names[0].c_str()));
    // The event starts node 5, which targets input 7 of node 4. Node 4 depends on node 0, so node
    // 0 is recorded first as plain 0, with no input in its high bits, and then node 4 as 7 << 16 |
    // 4.
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{0, 7 << 16 | 4}));

    // Targets naming no node run nothing.
    RunRecorder::runs().clear();
    // The graph has nodes 0 to 5, so 6 is the first index past the end and 99 lies far outside.
    // Both calls must check the index before they read the node table.
    context.run_node(99);
    context.trigger_input(6);
    EXPECT_TRUE(RunRecorder::runs().empty());
}

TEST(FlowInstance, NodesThatDependOnThemselvesStillReturn) {
    RunRecorder recorder;
    // Node 0 needs node 1 and node 1 needs node 0. The check accepts such a ring, so it is the run
    // that has to stop by itself. The test asks only that something ran, because where the ring is
    // cut is not part of the contract.
    Graph graph("node 1 deps=1\nnode 1 deps=0\n");
    ASSERT_EQ(graph.resource().check(true), nullptr);
    graph.context().run_node(0);
    EXPECT_FALSE(RunRecorder::runs().empty());
}

TEST(FlowInstance, VariablesAreFoundByIdWithTheirDefaults) {
    const char* text = R"(
node 1
variable speed number 2.5
variable name string abc room=8
variable where vector3 1,2,3
variable on boolean true
)";
    Graph graph(text);
    FlowInstance context = graph.context();
    FlowVariable speed = context.find_variable(id32("speed"));
    ASSERT_NE(speed.value, nullptr);
    EXPECT_EQ(speed.type, u32(script_value_number));
    // The result points into the instance block itself and is no copy, so writing through it
    // changes the variable.
    EXPECT_EQ(static_cast<u8*>(speed.value),
              graph.instance.data() + flow_variable_offset(text, "speed"));
    f32 value;
    std::memcpy(&value, speed.value, 4);
    EXPECT_EQ(value, 2.5f);
    FlowVariable name = context.find_variable(id32("name"));
    EXPECT_EQ(name.type, u32(script_value_string));
    EXPECT_STREQ(static_cast<const char*>(name.value), "abc");
    FlowVariable where = context.find_variable(id32("where"));
    // A vector3 is three 4-byte floats, so byte 8 is where the third one starts, 3 in this case.
    std::memcpy(&value, static_cast<u8*>(where.value) + 8, 4);
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(*static_cast<u32*>(context.find_variable(id32("on")).value), 1u);

    FlowVariable none = context.find_variable(id32("nothing"));
    EXPECT_EQ(none.value, nullptr);
    EXPECT_EQ(none.type, 0u);
}

// Loads "flow" resources through the real loader, which checks them.
FlowInstanceHeader header_at(const u8* block) {
    FlowInstanceHeader header;
    // The block is plain bytes inside a larger buffer, so the header is copied out instead of
    // being read through a cast pointer.
    std::memcpy(&header, block, sizeof header);
    return header;
}

TEST(FlowResource, SubFlowsGetABlockEachAndFollowTheirOwner) {
    FlowResources flows;
    flows.add("leaf", "node 1\nvariable depth integer 3\n");
    flows.add("middle", "node 1\nvariable count integer 7\nsubflow leaf\n");
    Graph outer("node 1\nvariable top integer 1\nsubflow middle\nsubflow middle\n");
    FlowResource graph = outer.resource();
    ASSERT_EQ(graph.check(false), nullptr);

    u32 leaf = flows.find("leaf")->own_instance_size();
    u32 middle = flows.find("middle")->own_instance_size();
    // This counts only the blocks of embedded graphs, not the outer graph's own. A leaf sits
    // inside each of the two middles, so the sum is 2 * (middle + leaf).
    u32 extra = graph.instance_data_size(flows.resources.manager());
    ASSERT_EQ(extra, 2 * (middle + leaf));
    u32 own = u32(outer.instance.size());
    // Growing the vector can move it, so pointers into it are taken only afterwards. The 0xEE
    // filling makes anything that init_subflows fails to write show up as a wrong header or
    // default.
    outer.instance.resize(own + extra, 0xEE);
    EXPECT_EQ(graph.init_subflows(outer.instance.data() + own, outer.instance.data()),
              outer.instance.data() + own + extra);

    // Blocks in order: middle (node 1), its leaf, middle (node 2), its leaf.
    const u8* base = outer.instance.data();
    // Each block is followed directly by the blocks of the graphs embedded in it, before the next
    // sibling starts. That puts the second middle at own + middle + leaf.
    const u8* blocks[] = {base + own, base + own + middle, base + own + middle + leaf,
                          base + own + 2 * middle + leaf};
    const u8* parents[] = {base, blocks[0], base, blocks[2]};
    const u8* parent_data[] = {graph.data, flows.find("middle")->data, graph.data,
                               flows.find("middle")->data};
    // This is the index of the embedding node within the parent graph. Node 0 is the ordinary
    // node, so the outer graph's two sub-flow nodes are 1 and 2, and the leaf is node 1 of either
    // middle.
    u32 nodes[] = {1, 1, 2, 1};
    for (u32 k = 0; k < 4; ++k) {
        FlowInstanceHeader header = header_at(blocks[k]);
        EXPECT_EQ(header.parent_instance, parents[k]) << k;
        EXPECT_EQ(header.parent_flow_data, parent_data[k]) << k;
        EXPECT_EQ(header.parent_node, nodes[k]) << k;
        // The first variable begins at byte 24, right behind the header. Even blocks are middles
        // with count 7, odd ones leaves with depth 3.
        EXPECT_EQ(word_at(blocks[k], 24), k % 2 ? 3u : 7u) << k; // the defaults
    }

    // The instance data moves (an owner copied): bound again, every header names the copy.
    std::vector<u8> moved = outer.instance;
    // Copying the bytes leaves the parent pointers aimed at the old buffer, so this has to follow
    // every copy, before a sub-flow looks for its parent.
    graph.bind_subflow_owner(moved.data());
    for (u32 k = 0; k < 4; ++k) {
        const u8* block = moved.data() + (blocks[k] - base);
        const u8* parent = moved.data() + (parents[k] - base);
        EXPECT_EQ(header_at(block).parent_instance, parent) << k;
    }

    // A sub-flow context finds its parent; a unit's graph runs its parent as the level.
    FlowInstance sub{flows.find("middle")->data, moved.data() + (blocks[0] - base), nullptr, 0,
                     flow_owner_level};
    FlowInstance parent;
    ASSERT_TRUE(sub.parent_context(parent));
    EXPECT_EQ(parent.flow_data, graph.data);
    EXPECT_EQ(parent.instance_data, moved.data());
    // The outermost graph has no parent, which is reported by returning false.
    EXPECT_FALSE(outer.context().parent_context(parent));

    // The unit's world names its level's kept values by the level's owner word.
    WorldStub world;
    LuaReferenceTable level_state;
    LuaReferenceTable unit_state;
    unit_state.world = &world;
    // The level is held as an integer word that carries the address of the level's reference
    // table. A parent context gets its owner_state by turning that word back into a pointer.
    unit_state.level = reinterpret_cast<uintptr_t>(&level_state);
    // The top bit is set above the reference number, so the word is nonzero even for reference 0.
    // Zero is what the level's context carries below.
    sub.unit = u64(1) << 63 | 5;
    sub.owner_state = &unit_state;
    sub.owner_kind = flow_owner_unit;
    ASSERT_TRUE(sub.parent_context(parent));
    EXPECT_EQ(parent.owner_state, &level_state);
    EXPECT_EQ(parent.unit, 0u);
    EXPECT_EQ(parent.owner_kind, flow_owner_level);
    // Outside any level there is no owner state to run the parent with.
    unit_state.level = 0;
    // The call still succeeds, since the parent graph itself exists. A true result therefore says
    // nothing about owner_state, which has to be tested for null separately.
    ASSERT_TRUE(sub.parent_context(parent));
    EXPECT_EQ(parent.owner_state, nullptr);
}

TEST(FlowResource, SubFlowsThatCannotBeBuiltAreRefused) {
    FlowResources flows;
    // Adding these graphs raises no complaint here: the loops, the missing graph and the excessive
    // depth are met when the sizes are summed through the embedded graphs. Ping and pong show that
    // a loop through a second graph counts as embedding itself.
    flows.add("self", "node 1\nsubflow self\n");
    flows.add("ping", "node 1\nsubflow pong\n");
    flows.add("pong", "node 1\nsubflow ping\n");
    flows.add("deep0", "node 1\n");
    for (int i = 1; i <= 20; ++i)
        flows.add(("deep" + std::to_string(i)).c_str(),
                  "node 1\nsubflow deep" + std::to_string(i - 1) + "\n");
    struct Case {
        const char* embeds;
        const char* message;
    } cases[] = {
        {"self", "embeds itself"},
        {"ping", "embeds itself"},
        {"absent", "the \"flow\" resource is missing"},
        {"deep20", "nest deeper than 16"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a message from an earlier one from satisfying this
        // one.
        test::LogCapture log;
        Graph outer(std::string("node 1\nsubflow ") + c.embeds + "\n");
        EXPECT_EQ(outer.resource().instance_data_size(flows.resources.manager()),
                  FlowResource::refused)
            << c.embeds;
        EXPECT_TRUE(log.contains(c.message)) << c.embeds;
    }
    // As deep as allowed still works.
    Graph outer("node 1\nsubflow deep14\n");
    // Graphs deep14 down to deep0 are 15 levels, and the outer one makes 16, the limit named in
    // the message above.
    EXPECT_NE(outer.resource().instance_data_size(flows.resources.manager()),
              FlowResource::refused);
}

TEST(FlowResource, MalformedGraphsAreRefusedWhenLoaded) {
    const std::string text = R"(
node 1
node 49 deps=0 list=1:0
variable speed number 1
variable name string ab
variable count integer 2
event b 1
event a 1
event c 1
subflow other
)";
    const std::string good = flow_graph(text).data;
    // The offsets are read from the good data, so the cases keep hitting the intended words if the
    // writer moves a table. The node table holds one 4-byte offset per node, which makes
    // node_table + 4 the entry of node 1.
    u32 node_table = word_at(reinterpret_cast<const u8*>(good.data()), flow_header_node_table);
    u32 node1 = word_at(reinterpret_cast<const u8*>(good.data()), node_table + 4);
    u32 events = word_at(reinterpret_cast<const u8*>(good.data()), flow_header_event_table);
    // A variable entry starts with its id, then its place in the instance block, then its type.
    // Place 8 is refused because it falls inside the 24-byte instance header.
    u32 variables = word_at(reinterpret_cast<const u8*>(good.data()), flow_header_variable_table);
    u32 subflows = word_at(reinterpret_cast<const u8*>(good.data()), flow_header_subflow_list);
    u32 size = u32(good.size());
    // The huge counts test the arithmetic as well as the range: in 32 bits, (1 << 29) * 8 and (1
    // << 30) * 4 both come out as 0, so a product taken at that width would let the table pass as
    // empty.
    struct Case {
        const char* what;
        u32 offset; // a word to change; size: cut the data to value bytes instead
        u32 value;
        const char* problem;
    } cases[] = {
        {"short", size, 40, "shorter than its header"},
        {"node count", flow_header_node_count, 1u << 20, "node table outside"},
        {"node offset", node_table + 4, size - 4, "node outside"},
        {"node type", node1, 50, "unknown type"},
        {"dependency list", node1 + 4, size, "dependency list"},
        {"dependency node", node1 + 4, node_table + 4, "dependency list"},
        // Inside the header, whose slot-table words the load rewrites after the check.
        {"dependency list in the header", node1 + 4, 2, "dependency list"},
        {"node in the header", node_table + 4, 0, "node outside"},
        {"events in the header", flow_header_event_table, 4, "event table outside"},
        {"event count", flow_header_event_count, 1u << 29, "event table outside"},
        {"event order", events, 0xFFFFFFFFu, "event table out of order"},
        {"event node", events + 4, 9, "event naming no node"},
        {"variable order", variables, 0xFFFFFFFFu, "variable table out of order"},
        {"variable place", variables + 4, 8, "variable outside"},
        {"variable size", flow_header_own_instance_size, 28, "variable outside"},
        {"variable type", variables + 8, 12, "unknown type"},
        {"instance size", flow_header_own_instance_size, 4, "smaller than its header"},
        {"sub-flow list", flow_header_subflow_count, 1u << 30, "sub-flow list outside"},
        {"sub-flow node", subflows, 0, "no sub-flow node"},
        {"sub-flow index", subflows, 7, "naming no node"},
        {"defaults", flow_header_defaults, size, "default instance data outside"},
        {"output list", flow_header_subflow_output_list, size - 2, "output list"},
    };
    FlowResources flows;
    // The untouched data must pass first, so that a refusal below can only come from the one word
    // changed.
    EXPECT_EQ(
        (FlowResource{reinterpret_cast<u8*>(const_cast<char*>(good.data())), size}.check(true)),
        nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        // No word can start at size, which leaves that offset free to mark the case that cuts the
        // data short.
        if (c.offset == size)
            bad.resize(c.value);
        else
            set_word(bad, c.offset, c.value);
        const char* problem =
            FlowResource{reinterpret_cast<u8*>(bad.data()), u32(bad.size())}.check(true);
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << problem;

        test::LogCapture log;
        // The same bytes now go through the loader. A refused graph must not be found afterwards,
        // and the log must name it by its id. The case names serve as resource names, so they have
        // to differ.
        flows.resources.add("flow", c.what, bad);
        EXPECT_EQ(flows.find(c.what), nullptr);
        EXPECT_TRUE(log.contains(IdHash64::to_string(IdHash64(c.what)))) << log.lines().size();
    }
    // A dependency list on a sub-flow node's graph address, which holds zeros when read and the
    // graph's address once an owner resolves it: refused at load, whatever the bytes held.
    const u8* bytes = reinterpret_cast<const u8*>(good.data());
    // A sub-flow list entry is a node index, 2 for this graph, so it goes through the node table
    // to reach the node's own offset.
    u32 subflow_node = word_at(bytes, node_table + 4 * word_at(bytes, subflows));
    std::string bad = good;
    set_word(bad, node1 + 4, subflow_node + 16);
    EXPECT_STREQ((FlowResource{reinterpret_cast<u8*>(bad.data()), size}.check_loaded(true)),
                 "has sub-flow nodes overlapping other parts of it");
}

TEST(FlowInstance, BindingsCopyValuesAndBoundedStrings) {
    const char* outer_text = "node 1\nvariable name string abcdefg\nvariable speed number 4\n"
                             "variable tail string xy room=4\n";
    const char* inner_text = "node 1\nvariable label string wxyz room=4\nvariable speed number 0\n"
                             "variable long string 0123456789\n";
    Graph outer(outer_text);
    Graph inner(inner_text);
    u32 name = flow_variable_offset(outer_text, "name");
    u32 speed = flow_variable_offset(outer_text, "speed");
    u32 tail = flow_variable_offset(outer_text, "tail");
    // Each binding gives the inner variable's id, the outer variable's offset and a byte count.
    // The count is only an upper limit for strings: "abcdefg" needs 8 bytes, but the inner room of
    // 4 leaves "abc" and its NUL. The skipped binding comes after the first one for the same
    // label, so acting on it would spoil that result.
    FlowBinding in[] = {
        {id32("label"), name, 8},        // cut to the inner room: "abc"
        {id32("speed"), speed, 4},       // a value: its size
        {id32("long"), tail, 16},        // the outer block ends after 4 bytes
        {id32("label"), 0xFFFFFFFFu, 4}, // skipped
        {id32("absent"), name, 8},
    };
    copy_bindings_in(outer.context(), inner.context(), in, 5);
    FlowInstance context = inner.context();
    EXPECT_STREQ(static_cast<char*>(context.find_variable(id32("label")).value), "abc");
    EXPECT_EQ(*static_cast<f32*>(context.find_variable(id32("speed")).value), 4.0f);
    const char* copied = static_cast<char*>(context.find_variable(id32("long")).value);
    EXPECT_STREQ(copied, "xy");
    EXPECT_EQ(copied[3], '3'); // up to and including the NUL only

    // Out: the inner string is longer than the outer room: cut, with its NUL.
    FlowBinding out[] = {{id32("long"), name, 8}};
    // The copy in left "xy" at the front, so the full string is put back first. It needs 11 bytes,
    // the same as the default that the room was made for.
    std::strcpy(const_cast<char*>(copied), "0123456789");
    copy_bindings_out(outer.context(), inner.context(), out, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(outer.instance.data() + name), "0123456");
}

// A string laid right before a node's state slot ends there, not at the next variable: a string
// copied into it never reaches the node's state.
TEST(FlowInstance, AStringEndsAtTheNodeStateAfterIt) {
    const char* outer_text = "variable tail string xy room=4\nnode once words=state:7 list=\n"
                             "node 12 words=block:16 list=\nvariable last number 1\n";
    Graph outer(outer_text);
    Graph inner("node 1\nvariable long string 0123456789\n");
    ASSERT_STREQ(outer.resource().check(true), nullptr);
    u32 tail = flow_variable_offset(outer_text, "tail");
    // The string has 4 bytes of room, so the node's state word follows at tail + 4. The next
    // assertion confirms this layout by finding the state's initial 7 there.
    u32 state = tail + 4;
    ASSERT_EQ(word_at(outer.instance.data(), state), 7u);
    EXPECT_EQ(flow_string_room(outer.context(), tail), 4u);
    // Inside the node state, a string would end at the next slot the graph uses.
    EXPECT_EQ(flow_string_room(outer.context(), state), 4u);

    // The binding asks for 16 bytes but the room is 4, so three digits and the NUL are written. A
    // limit taken from the next variable would put digits over the 7.
    FlowBinding out[] = {{id32("long"), tail, 16}};
    copy_bindings_out(outer.context(), inner.context(), out, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(outer.instance.data() + tail), "012");
    EXPECT_EQ(word_at(outer.instance.data(), state), 7u);
}

TEST(FlowCallback, FiresOnlyWhileItsOwnerUnitLives) {
    RunRecorder recorder;
    // The stand-in input handling runs relay nodes only: deliver through one.
    Graph relay("node 1\nnode 49 list=5:0\n");
    int unit_object = 0;
    u32 reference = UnitReference::create(&unit_object, 0);
    // The reference goes in twice, once inside the context's unit word and once as the owner to
    // test on firing. The final 1 is the relay node to run.
    FlowCallback callback = make_flow_callback(relay.context(u64(1) << 63 | reference), reference, 1);

    callback.function(&callback);
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{5 << 16}));
    UnitReference::release(reference);
    // The callback outlives its unit, so it has to ask whether the reference is still alive each
    // time it fires. The list is not cleared, and its size of 1 at the end covers this call and
    // the one made without a unit.
    callback.function(&callback);
    FlowCallback levels = make_flow_callback(relay.context(), 0xFFFF, 1);
    levels.function(&levels);
    EXPECT_EQ(RunRecorder::runs().size(), 1u);
}

} // namespace
} // namespace korvalin
