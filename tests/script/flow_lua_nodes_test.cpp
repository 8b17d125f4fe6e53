/*
 * Runs flow graphs whose nodes call into Lua, then checks which nodes ran next, what reached the
 * graph's variables and what was logged. Each test writes a graph as text, defines the Lua
 * functions it names and runs a target, which holds the pin in its upper 16 bits and the node
 * index in the lower ones. Output lists lead to nodes of type 1, whose runs the RunRecorder notes.
 * The allowed tables and the script node switch live outside any graph, so the fixture's
 * destructor resets them for the next test.
 */
#include "foundation/text/id_hash.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "tests/script/flow_fixture.h"
#include "tests/script/script_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/flow_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using namespace test::flow;
using Runs = std::vector<u32>;

// Flow graphs whose Lua nodes run in the fixture's environment, as the owner's world's.
struct FlowLuaNodes : test::ScriptFixture {
    // The graphs get &owner as their state, and from its world the nodes reach the Lua
    // environment, so both links must stand before the first run.
    FlowLuaNodes() {
        world.lua = environment.get();
        owner.world = &world;
    }
    // The base fixture is destroyed after this body, so the Lua state still exists when the owner
    // gives back its references.
    ~FlowLuaNodes() override {
        set_flow_script_nodes_enabled(true);
        set_flow_allowed_tables(nullptr, 0);
        owner.release_all(L);
    }

    // Runs the target in a graph that stays the same from run to run.
    void run(Graph& graph, u32 target = 0) {
        // The context is new on each call, but the instance bytes and the owner are not, so
        // whatever a node kept in an earlier run is still there. The empty stack shows that the
        // node popped all it pushed.
        FlowInstance context = graph.context(0, &owner);
        context.run_node(target);
        EXPECT_EQ(lua_gettop(L), 0);
    }
    // The text must be the one the graph was built from, because the offset is worked out from it.
    // The string ends at its first zero byte.
    std::string string_at(const Graph& graph, const std::string& text, const char* name) {
        return reinterpret_cast<const char*>(graph.instance.data() +
                                             data_writer::flow_variable_offset(text, name));
    }

    // Declared before owner, which points to it, and so destroyed after it.
    WorldStub world;
    LuaReferenceTable owner;
    RunRecorder recorder;
};

// A script node whose one input is the global f; node 1 is "out", node 2 "done".
const char* script_graph = R"(
variable n number 2.5
variable s string hi room=6
variable result number
variable name string room=4
variable after integer 7
node script inputs=global:f args=n:number:n,s:string:s,missing:number:- outputs=result:number:result,name:string:name events=out,done list=1 list=2
node 1
node 1
)";

TEST_F(FlowLuaNodes, ScriptNodeRunsTheEventsItsFunctionReturns) {
    // The first event, out, runs unless the function sets it to false, while done needs a true
    // value. So {done = 1} runs nodes 1 and 2, and an empty table or nil runs node 1 alone.
    struct Case {
        const char* function;
        Runs ran;
    } cases[] = {
        {"function f() return {} end", {1}},
        {"function f() return nil end", {1}},
        {"function f() return {out = false} end", {}},
        {"function f() return {out = false, done = true} end", {2}},
        {"function f() return {done = 1} end", {1, 2}},
        {"function f(t, block) return {out = t.n == 2.5 and t.s == 'hi' and t.missing == nil "
         "and type(block) == 'userdata'} end",
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(ScriptFixture::run(c.function), "");
        RunRecorder::runs().clear();
        // A new graph looks f up again; one shared by the cases would go on running the first
        // function.
        Graph graph(script_graph);
        ASSERT_EQ(graph.resource().check(true), nullptr);
        run(graph);
        EXPECT_EQ(RunRecorder::runs(), c.ran);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(FlowLuaNodes, ScriptNodeWritesItsOutputsAndCutsStringsToTheirRoom) {
    ASSERT_EQ(ScriptFixture::run("function f(t) return {result = t.n * 2, name = 'longer'} end"),
              "");
    Graph graph(script_graph);
    run(graph);
    f32 result;
    std::memcpy(&result,
                graph.instance.data() + data_writer::flow_variable_offset(script_graph, "result"),
                4);
    EXPECT_EQ(result, 5.0f);
    // A room of 4 bytes holds three letters and the closing zero, so "longer" becomes "lon".
    EXPECT_EQ(string_at(graph, script_graph, "name"), "lon");
    i32 after;
    std::memcpy(&after,
                graph.instance.data() + data_writer::flow_variable_offset(script_graph, "after"),
                4);
    // This variable is declared right behind name, so a string written past its room would show up
    // as a changed 7.
    EXPECT_EQ(after, 7);
    EXPECT_EQ(string_at(graph, script_graph, "s"), "hi");
}

TEST_F(FlowLuaNodes, ScriptNodeKeepsItsFunctionUntilTheLuaResourcesChange) {
    ASSERT_EQ(ScriptFixture::run("function f() return {out = true} end"), "");
    Graph graph(script_graph);
    run(graph);
    ASSERT_EQ(ScriptFixture::run("function f() return {out = false} end"), "");
    run(graph);
    // The second run still used the first f: the new one returns out = false and would have added
    // nothing.
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1}));
    // Adding a "lua" resource makes the node look f up again. It now finds the function that
    // returns out = false, so the list of runs stays at two entries.
    resources.add_lua_bytecode("reloaded", "return 1");
    run(graph);
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1}));
}

TEST_F(FlowLuaNodes, ScriptNodeSaysWhyItCannotFindItsFunctionAndStaysOff) {
    const char* text = R"(
node script inputs=global:nope,table:T.nope,code:return_1 events=out list=1
node 1
)";
    test::LogCapture log;
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    // The pin picks the input: 0 is the global, 1 the table entry and 2 the code, which returns a
    // number instead of a function.
    for (u32 input : {0u, 1u, 2u})
        run(graph, input << 16);
    EXPECT_TRUE(log.contains("Lua: Flow Lua reference is not a function: nope"));
    EXPECT_TRUE(log.contains("Lua: Flow Lua reference is not a function: T.nope"));
    EXPECT_TRUE(log.contains("Lua: Flow Lua code did not return a function:\n\nreturn 1"));
    // Defining them later changes nothing until the "lua" resources change.
    ASSERT_EQ(ScriptFixture::run("function nope() return {} end T = {nope = nope}"), "");
    // Pins 0 and 1 failed before and stay off; pin 3 lies past the three inputs and has nothing to
    // run.
    for (u32 input : {0u, 1u, 3u})
        run(graph, input << 16);
    EXPECT_EQ(RunRecorder::runs(), Runs{});
    resources.add_lua_bytecode("reloaded", "return 1");
    run(graph, 0);
    run(graph, 1 << 16);
    // Both names now resolve to a function returning an empty table, so out runs once for each of
    // the two pins.
    EXPECT_EQ(RunRecorder::runs(), (Runs{1, 1}));
}

TEST_F(FlowLuaNodes, LuaCallPassesTypedArgumentsWithNilForUnconnectedOnes) {
    const char* text = R"(
variable n number 1.5
variable s string hi
node lua_call words=text:T,text:f,5,$n,7,$s,5,-,0,-,0,- list=1
node 1
)";
    ASSERT_EQ(ScriptFixture::run("T = {f = function(...) count = select('#', ...); "
                                 "got = table.concat({tostring(select(1, ...)), "
                                 "tostring(select(2, ...)), tostring(select(3, ...))}, ' ') end}"),
              "");
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    run(graph);
    // Type 5 with no variable still takes a place and arrives as nil, while the two pairs of type
    // 0 are not passed. That makes three arguments out of five pairs.
    EXPECT_EQ(eval("count"), "3");
    EXPECT_EQ(eval("got"), "1.5 hi nil");
    EXPECT_EQ(RunRecorder::runs(), Runs{1});
}

TEST_F(FlowLuaNodes, LuaCodeCompilesOnceAndAFailedTextStaysOff) {
    const char* text = R"(
variable n integer 4
node lua_code words=text:runs_%3D_(runs_or_0)_%2B_...,state:0xFFFFFFFE,10,$n,0,-,0,-,0,-,0,- list=2
node lua_code words=text:this_is_not_lua,state:0xFFFFFFFE,0,-,0,-,0,-,0,-,0,- list=2
node 1
)";
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    run(graph, 0);
    run(graph, 0);
    // In the graph text an underscore is a space, %3D is = and %2B is +, so the code adds its
    // argument to runs. Two runs with 4 give 8.
    EXPECT_EQ(eval("runs"), "8");
    run(graph, 1);
    run(graph, 1);
    // The broken text was run twice but reported once, and its output list did not run.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(RunRecorder::runs(), (Runs{2, 2}));
}

// Script nodes reach only the tables a mod is allowed; the switch turns 16 and 18 off.
TEST_F(FlowLuaNodes, ModSwitchesLimitWhatScriptNodesReach) {
    const char* text = R"(
node lua_call words=text:Allowed,text:f,0,-,0,-,0,-,0,-,0,- list=5
node lua_call words=text:Other,text:f,0,-,0,-,0,-,0,-,0,- list=5
node lua_code words=text:return,state:0xFFFFFFFE,0,-,0,-,0,-,0,-,0,- list=5
node script inputs=table:Allowed.g,table:Other.g,global:g events=out list=5
node lua_call words=0,text:h,0,-,0,-,0,-,0,-,0,- list=5
node 1
)";
    ASSERT_EQ(ScriptFixture::run("function h() end function g() return {} end "
                                 "Allowed = {f = h, g = g} Other = Allowed"),
              "");
    Graph graph(text);
    ASSERT_EQ(graph.resource().check(true), nullptr);
    u64 allowed[] = {IdHash64("Allowed").id};
    set_flow_allowed_tables(allowed, 1);
    // Nodes 0 and 3 on pin 0 go through Allowed and run. Other is refused although it is the same
    // Lua table, so the name decides; the code text and the globals g and h are refused too.
    for (u32 target : {0u, 1u, 2u, 3u, 1u << 16 | 3, 2u << 16 | 3, 4u})
        run(graph, target);
    EXPECT_EQ(RunRecorder::runs(), (Runs{5, 5}));

    // Globals and text count as the table "".
    u64 with_globals[] = {IdHash64("Allowed").id, IdHash64("").id};
    set_flow_allowed_tables(with_globals, 2);
    RunRecorder::runs().clear();
    Graph fresh(text);
    for (u32 target : {2u, 2u << 16 | 3, 4u})
        fresh.context(0, &owner).run_node(target);
    EXPECT_EQ(RunRecorder::runs(), (Runs{5, 5, 5}));

    set_flow_allowed_tables(nullptr, 0);
    set_flow_script_nodes_enabled(false);
    RunRecorder::runs().clear();
    Graph off(text);
    // Nodes 0 and 4 are both lua_call and no table limit is set, so a single run in total means
    // that this type is off.
    for (u32 target : {0u, 2u, 3u, 4u})
        off.context(0, &owner).run_node(target);
    EXPECT_EQ(RunRecorder::runs(), Runs{5});
}

// The list is copied and holds 16 names: past them the rest is dropped with a log, so a long list
// never allows a table it names late.
TEST_F(FlowLuaNodes, TheAllowedListKeepsItsFirstSixteenTables) {
    const char* text = R"(
node lua_call words=text:Allowed,text:f,0,-,0,-,0,-,0,-,0,- list=1
node 1
)";
    ASSERT_EQ(ScriptFixture::run("Allowed = {f = function() end}"), "");
    std::vector<u64> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back(IdHash64(("T" + std::to_string(i)).c_str()).id);

    const struct {
        // At 15 the name is the sixteenth and last one kept; at 16 it is the seventeenth and is
        // dropped, which gives the "1 more" in the log.
        u32 allowed_at; // where "Allowed" stands in a list of allowed_at + 1 names
        Runs expected;
        bool logged;
    } cases[] = {{15, Runs{1}, false}, {16, Runs{}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed_at);
        // The 16 filler ids allow allowed_at to be 16 at most.
        std::vector<u64> list(ids.begin(), ids.begin() + c.allowed_at);
        list.push_back(IdHash64("Allowed").id);
        test::LogCapture log;
        set_flow_allowed_tables(list.data(), u32(list.size()));
        // The switches keep their own copy.
        std::fill(list.begin(), list.end(), 0);
        RunRecorder::runs().clear();
        Graph graph(text);
        run(graph, 0);
        EXPECT_EQ(RunRecorder::runs(), c.expected);
        EXPECT_EQ(log.contains("Only the first 16 allowed script tables are kept; 1 more are "
                               "ignored."),
                  c.logged);
    }
}

} // namespace
} // namespace korvalin
