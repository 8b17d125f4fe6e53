// Calls from Lua into the engine: a function registered in a script table that reads its
// arguments and returns a Vector3 temporary through the value conventions, against bare
// lua_CFunctions that return three numbers or build a new table. Besides calls per second each
// benchmark reports, per call, the C heap allocations and the bytes the Lua heap grew by with
// the collector stopped (zero expected on the temporary path).
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"

#include "bench/bench_ratios.h"
#include <atomic>

#include <benchmark/benchmark.h>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);

namespace {
std::atomic<uint64_t> malloc_calls{0};
} // namespace

extern "C" void* malloc(size_t size) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace korvalin {
namespace {

constexpr int calls_per_run = 1000;

int vector_through_conventions(lua_State* L) {
    LuaStack args(L, 0);
    f32 components[3];
    for (i32 i = 0; i < 3; ++i)
        args.get_typed_value(i + 1, script_value_number, &components[i]);
    lua_push_vector3(args, {components[0], components[1], components[2]});
    return 1;
}

int bare_numbers(lua_State* L) {
    lua_Number x = lua_tonumber(L, 1), y = lua_tonumber(L, 2), z = lua_tonumber(L, 3);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    lua_pushnumber(L, z);
    return 3;
}

int bare_table(lua_State* L) {
    lua_createtable(L, 0, 3);
    for (int i = 1; i <= 3; ++i) {
        lua_pushvalue(L, i);
        lua_setfield(L, -2, i == 1 ? "x" : i == 2 ? "y" : "z");
    }
    return 1;
}

u64 lua_heap_bytes(lua_State* L) {
    return u64(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + u64(lua_gc(L, LUA_GCCOUNTB, 0));
}

void run_calls(benchmark::State& state, lua_CFunction function) {
    LuaEnvironment environment(default_allocator(), nullptr, LuaEnvironmentSettings());
    lua_State* L = environment.state();
    environment.register_function("Bench", "call", function, &environment);
    char source[160];
    std::snprintf(source, sizeof source,
                  "local call = Bench.call return function() for i = 1, %d do call(i, 2, 3) end "
                  "end",
                  calls_per_run);
    LuaStack chunk = environment.load_string(source, false);
    chunk.call(false, 1);
    i32 loop = luaL_ref(L, LUA_REGISTRYINDEX);

    auto run_once = [&] {
        lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
        lua_call(L, 0, 0);
    };
    for (int i = 0; i < 10; ++i) // warm up and let the trace compiler settle
        run_once();

    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCSTOP, 0);
    u64 heap_before = lua_heap_bytes(L);
    u64 mallocs_before = malloc_calls.load();
    constexpr int measured_runs = 100;
    for (int i = 0; i < measured_runs; ++i)
        run_once();
    u64 mallocs = malloc_calls.load() - mallocs_before;
    u64 heap_growth = lua_heap_bytes(L) - heap_before;
    f64 calls = f64(measured_runs) * calls_per_run;
    state.counters["lua_bytes_per_call"] = f64(heap_growth) / calls;
    state.counters["mallocs_per_call"] = f64(mallocs) / calls;
    lua_gc(L, LUA_GCRESTART, 0);

    for (auto _ : state)
        run_once();
    state.SetItemsProcessed(state.iterations() * calls_per_run);
    luaL_unref(L, LUA_REGISTRYINDEX, loop);
}

void BM_registered_vector3_temporary(benchmark::State& state) {
    run_calls(state, vector_through_conventions);
}
BENCHMARK(BM_registered_vector3_temporary);

void BM_bare_cfunction_three_numbers(benchmark::State& state) {
    run_calls(state, bare_numbers);
}
BENCHMARK(BM_bare_cfunction_three_numbers);

void BM_bare_cfunction_new_table(benchmark::State& state) {
    run_calls(state, bare_table);
}
BENCHMARK(BM_bare_cfunction_new_table);

const bool ratios = bench::add_ratio_rules({
    {"BM_bare_cfunction_three_numbers", "BM_registered_vector3_temporary"},
    {"BM_bare_cfunction_new_table", "BM_registered_vector3_temporary"},
});

} // namespace
} // namespace korvalin
