// Expression programs: a state's weight and speed expressions evaluated over its machine's
// variables, in ns per evaluation. The engine runs its postfix words on a 32-entry stack; the
// references are the same expressions as LuaJIT functions called from C++ with the variables as
// arguments (what a machine calling script for its weights would do), and as compiled C++.
#include "animation/expression_program.h"
#include "tools/data_writer/expression_assembler.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({{"BM_lua_expression", "BM_program_expression"},
                                            {"BM_cpp_expression", "BM_program_expression"}});

struct Expression {
    const char* text; // for the assembler and, as it is, for Lua
    f32 (*compiled)(const f32* v);
};

f32 clamp01(f32 x) {
    return x > 1.0f ? 1.0f : x >= 0.0f ? x : 0.0f;
}
f32 window(f32 a, f32 b) {
    f32 d = a - b;
    return 1.0f - clamp01(d > 0.0f ? d : -d);
}
f32 triangle(f32 x, f32 a, f32 b, f32 c) {
    f32 r = (x - a) / (b - a), s = (c - x) / (c - b);
    return clamp01(r < s ? r : s);
}

const Expression expressions[] = {
    {"speed * 0.5 + 1", [](const f32* v) { return v[0] * 0.5f + 1.0f; }},
    {"window(speed, 1) * 2", [](const f32* v) { return window(v[0], 1.0f) * 2.0f; }},
    {"triangle(speed, 0, 1, 2) * window(lean, 0)",
     [](const f32* v) { return triangle(v[0], 0.0f, 1.0f, 2.0f) * window(v[1], 0.0f); }},
};
const std::vector<std::string> variables{"speed", "lean"};

// The variables move each call, so no variant can keep a result.
f32 next_speed(f32 speed) {
    return speed > 2.0f ? 0.0f : speed + 0.001f;
}

void BM_program_expression(benchmark::State& state) {
    const Expression& e = expressions[state.range(0)];
    std::vector<u32> words = data_writer::assemble_expression(e.text, variables);
    f32 v[2] = {0.0f, 0.25f};
    f32 entries[32];
    for (auto _ : state) {
        ExpressionStack stack{entries, 0, 32};
        run_expression(words.data(), v, stack);
        benchmark::DoNotOptimize(entries[0]);
        v[0] = next_speed(v[0]);
    }
}

void BM_cpp_expression(benchmark::State& state) {
    const Expression& e = expressions[state.range(0)];
    f32 v[2] = {0.0f, 0.25f};
    for (auto _ : state) {
        f32 value = e.compiled(v);
        benchmark::DoNotOptimize(value);
        benchmark::ClobberMemory();
        v[0] = next_speed(v[0]);
    }
}

void BM_lua_expression(benchmark::State& state) {
    const Expression& e = expressions[state.range(0)];
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string source = R"(
        local function clamp(x) if x > 1 then return 1 elseif x >= 0 then return x else return 0 end end
        local function window(a, b) local d = a - b if d <= 0 then d = -d end return 1 - clamp(d) end
        local function triangle(x, a, b, c)
            local r, s = (x - a) / (b - a), (c - x) / (c - b)
            if r < s then return clamp(r) end return clamp(s)
        end
        return function(speed, lean) return )" +
                         std::string(e.text) + " end";
    if (luaL_loadstring(L, source.c_str()) || lua_pcall(L, 0, 1, 0)) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    int function = luaL_ref(L, LUA_REGISTRYINDEX);
    f32 v[2] = {0.0f, 0.25f};
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_pushnumber(L, v[0]);
        lua_pushnumber(L, v[1]);
        lua_call(L, 2, 1);
        f32 value = f32(lua_tonumber(L, -1));
        lua_pop(L, 1);
        benchmark::DoNotOptimize(value);
        v[0] = next_speed(v[0]);
    }
    lua_close(L);
}

BENCHMARK(BM_program_expression)->ArgName("expression")->DenseRange(0, 2);
BENCHMARK(BM_lua_expression)->ArgName("expression")->DenseRange(0, 2);
BENCHMARK(BM_cpp_expression)->ArgName("expression")->DenseRange(0, 2);

} // namespace
} // namespace korvalin
