// The Unit script table's node functions from a Lua loop: Unit.local_position,
// Unit.set_local_position and Unit.world_position, each called 10^6 times per iteration, against
// bare lua_CFunctions that read and write the same scene-graph arrays with no argument checks,
// taking the graph as a light userdata and vectors as three numbers. Besides time per call, each
// benchmark reports the Lua heap bytes a call allocates (lua_call_loop.h): the engine's vectors
// are ring temporaries, so none are expected.
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "script/math/math_tables.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "world/unit_script.h"
#include "world/unit_script_arguments.h"

#include "bench/bench_ratios.h"
#include "bench/lua_call_loop.h"

#include <benchmark/benchmark.h>
#include <string>

namespace korvalin {
namespace {

// Each benchmark builds a world with one two-node unit and a Lua environment, publishes the unit
// as global u and its scene graph as global g, and then times one Lua statement in a loop. The
// engine statements go through u and the bare ones through g, so both sides reach the same graph
// and both pay for one global lookup per call. Benchmarks are registered in pairs, one engine and
// one bare for each operation.
constexpr int calls_per_run = 1000000;

using Operation = bench::LuaCallOperation;

// The first string runs as setup and the second is the call being timed. Setup keeps the function
// in a local, so the table lookup is not part of each call, and the setter's vector is made once.
constexpr Operation engine_operations[] = {
    {"local f = Unit.local_position local p", "p = f(u, 1)"},
    {"local f = Unit.set_local_position local p = Vector3(1, 2, 3)", "f(u, 1, p)"},
    {"local f = Unit.world_position local p", "p = f(u, 1)"},
};

constexpr Operation bare_operations[] = {
    {"local f = Bare.local_position local x, y, z", "x, y, z = f(g, 1)"},
    {"local f = Bare.set_local_position", "f(g, 1, 1, 2, 3)"},
    {"local f = Bare.world_position local x, y, z", "x, y, z = f(g, 1)"},
};

// The first argument must be the light userdata g: any value that is not userdata gives a null
// pointer here.
SceneGraph& bare_graph(lua_State* L) {
    return *static_cast<SceneGraph*>(lua_touserdata(L, 1));
}

int push_vector(lua_State* L, const Vector3& v) {
    lua_pushnumber(L, v.x);
    lua_pushnumber(L, v.y);
    lua_pushnumber(L, v.z);
    return 3;
}

int bare_local_position(lua_State* L) {
    // The Lua number is used directly as an array index, so the 1 in the scripts reads the second
    // entry.
    return push_vector(L, bare_graph(L).locals[lua_tointeger(L, 2)].position);
}

int bare_set_local_position(lua_State* L) {
    SceneGraph& graph = bare_graph(L);
    u32 node = u32(lua_tointeger(L, 2));
    graph.locals[node].position = {f32(lua_tonumber(L, 3)), f32(lua_tonumber(L, 4)),
                                   f32(lua_tonumber(L, 5))};
    // A changed local position makes the stored world matrices out of date, so the node is marked
    // as part of the write.
    graph.mark_dirty(node);
    return 0;
}

int bare_world_position(lua_State* L) {
    // The world position is the translation row of the stored matrix; nothing is recomputed here.
    const Matrix4x4& m = bare_graph(L).worlds[lua_tointeger(L, 2)];
    return push_vector(L, {m.m[3][0], m.m[3][1], m.m[3][2]});
}

void run_calls(benchmark::State& state, const Operation& operation) {
    // The kit and the host are declared before the environment and so are destroyed after it,
    // which keeps u, g and the host valid for as long as Lua can reach them.
    test::WorldKit kit;
    kit.add_unit("units/arm", "node root\nnode hand parent=0 position=0.0,1.0,0.0\n");
    Unit* unit = kit.spawn("units/arm");
    test::ListedWorlds host;
    LuaEnvironment environment(default_allocator(), nullptr, LuaEnvironmentSettings{});
    lua_State* L = environment.state();
    // The math tables must be registered before the loop starts, because the setter's setup string
    // calls Vector3.
    register_math_tables(environment);
    register_unit_script_api(environment, host);
    environment.register_function_plain("Bare", "local_position", bare_local_position);
    environment.register_function_plain("Bare", "set_local_position", bare_set_local_position);
    environment.register_function_plain("Bare", "world_position", bare_world_position);
    push_unit_reference(L, unit);
    lua_setglobal(L, "u");
    lua_pushlightuserdata(L, &unit->graph());
    lua_setglobal(L, "g");
    bench::run_lua_call_loop(state, environment, operation.setup, operation.call, calls_per_run);
}

// The same index selects an entry here and in both operation tables, so the three must keep one
// order and length: index 1 is the setter in each.
constexpr const char* operation_names[] = {"local_position", "set_local_position",
                                           "world_position"};

// The initialiser runs before main, so the benchmarks exist by the time the library looks for
// them. Each lambda captures i by value because it runs long after this loop has ended.
const bool registered = [] {
    for (int i = 0; i < 3; ++i) {
        benchmark::RegisterBenchmark(
            (std::string("BM_engine_") + operation_names[i]).c_str(),
            [i](benchmark::State& state) { run_calls(state, engine_operations[i]); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_bare_cfunction_") + operation_names[i]).c_str(),
            [i](benchmark::State& state) { run_calls(state, bare_operations[i]); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// These are name prefixes; what follows them, such as world_position, is the same on both sides.
// Renaming a benchmark above means changing its prefix here.
const bool ratios = bench::add_ratio_rules({{"BM_bare_cfunction_", "BM_engine_"}});

} // namespace
} // namespace korvalin
