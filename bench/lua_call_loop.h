// A script's hot call measured from a Lua loop: "<setup> return function() for i = 1, calls do
// <call> end end" is compiled once in the environment and its function run once per benchmark
// iteration, after one run that lets the trace compiler settle. One run with the collector
// stopped gives the Lua heap bytes a call allocates (counter lua_bytes_per_call), and the full
// collection after it the collector's time per call to free them (gc_ns_per_call).
//
// Header only, for the benchmark programs; main thread. A chunk that does not compile or run
// skips the benchmark with Lua's message.
#pragma once

#include "script/lua_environment.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <string>

namespace korvalin::bench {

// One measured call: how the loop gets its operands once, and the call it makes per iteration.
// Where the result feeds the next call, no variant can drop the work as unused.
struct LuaCallOperation {
    const char* setup;
    const char* call;
};

inline u64 lua_heap_bytes(lua_State* L) {
    return u64(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + u64(lua_gc(L, LUA_GCCOUNTB, 0));
}

inline void run_lua_call_loop(benchmark::State& state, LuaEnvironment& environment,
                              const std::string& setup, const char* call, int calls) {
    lua_State* L = environment.state();
    std::string source = setup + " return function() for i = 1, " + std::to_string(calls) + " do " +
                         call + " end end";
    LuaStack chunk = environment.load_string(source.c_str(), false);
    if (chunk.error || !chunk.call(false, 1)) {
        state.SkipWithError(lua_tostring(L, -1));
        return;
    }
    i32 loop = luaL_ref(L, LUA_REGISTRYINDEX);
    auto run_once = [&] {
        lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
        lua_call(L, 0, 0);
    };
    run_once();

    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCSTOP, 0);
    u64 heap_before = lua_heap_bytes(L);
    run_once();
    u64 heap_growth = lua_heap_bytes(L) - heap_before;
    auto collect_start = std::chrono::steady_clock::now();
    lua_gc(L, LUA_GCCOLLECT, 0);
    std::chrono::duration<f64, std::nano> collect =
        std::chrono::steady_clock::now() - collect_start;
    lua_gc(L, LUA_GCRESTART, 0);
    state.counters["lua_bytes_per_call"] = f64(heap_growth) / calls;
    state.counters["gc_ns_per_call"] = collect.count() / calls;

    for (auto _ : state)
        run_once();
    state.SetItemsProcessed(state.iterations() * calls);
    luaL_unref(L, LUA_REGISTRYINDEX, loop);
}

} // namespace korvalin::bench
