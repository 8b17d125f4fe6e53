// The math script tables from a Lua loop: Vector3.add, Vector3.normalize, Quaternion.multiply and
// Matrix4x4.transform, each called 10^6 times per iteration, against
// - bare lua_CFunctions doing the same arithmetic on plain numbers (no argument checks, results
//   as several numbers), and
// - LuaJIT FFI: the same arithmetic in Lua on cdata structs, each result a new cdata. The ffi
//   library is opened here only; the engine keeps it off.
// Besides time per call, each benchmark reports the Lua heap bytes a call allocates (measured with
// the collector stopped) and the collector's time per call to free them afterwards.
#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "script/math/math_tables.h"

#include "bench/bench_ratios.h"
#include "bench/lua_call_loop.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

namespace korvalin {
namespace {

// Registers twelve benchmarks during static initialization, four operations in three variants,
// from tables of Lua source text. An entry's setup and call go through run_calls, which builds a
// new Lua environment holding the engine's math tables and the Bare functions, then hands the
// joined text to run_lua_call_loop to compile and time. The tables are matched by index alone:
// entry 2 is the quaternion product in the names and in the three operation arrays. The count
// below is both the Lua loop's limit and the divisor of the per-call counters.
constexpr int calls_per_run = 1000000;

using Operation = bench::LuaCallOperation;

// The locals of a setup are upvalues of the compiled loop function, so they outlive a run: the
// second run of Vector3.add starts from the sum the first one reached. Fetching f in the setup
// keeps the table lookup out of the measured loop.
constexpr Operation engine_operations[] = {
    {"local f = Vector3.add local a, b = Vector3(1, 2, 3), Vector3(4, 5, 6)", "a = f(a, b)"},
    {"local f = Vector3.normalize local a = Vector3(1, 2, 3)", "a = f(a)"},
    {"local f = Quaternion.multiply local a, b = Quaternion(Vector3(0, 0, 1), 0.5), "
     "Quaternion(Vector3(1, 0, 0), 0.25)",
     "a = f(a, b)"},
    {"local f = Matrix4x4.transform local m, p = Matrix4x4.from_quaternion_position("
     "Quaternion(Vector3(0, 0, 1), 0.5), Vector3(1, 2, 3)), Vector3(4, 5, 6)",
     "p = f(m, p)"},
};

// Values travel as loose numbers, so a call assigns its three or four results back to the locals
// it reads.
constexpr Operation bare_operations[] = {
    {"local f = Bare.add local x, y, z = 1, 2, 3", "x, y, z = f(x, y, z, 4, 5, 6)"},
    {"local f = Bare.normalize local x, y, z = 1, 2, 3", "x, y, z = f(x, y, z)"},
    {"local f = Bare.quaternion_multiply local x, y, z, w = 0, 0, 0.247, 0.969",
     "x, y, z, w = f(x, y, z, w, 0.124, 0, 0, 0.992)"},
    {"local f = Bare.transform local x, y, z = 4, 5, 6",
     "x, y, z = f(0.878, 0.479, 0, 0, -0.479, 0.878, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1, x, y, z)"},
};

// The adjacent literals join into one line of Lua, so statements need the space that separates
// them, and a Lua line comment would swallow the rest. LuaJIT refuses to define the same struct
// twice in one state; run_calls makes a new state each time, so the cdef runs once in each.
constexpr char ffi_types[] =
    "local ffi = require('ffi') "
    "ffi.cdef('typedef struct { float x, y, z; } bench_vec3;"
    "          typedef struct { float x, y, z, w; } bench_quat;"
    "          typedef struct { float m[16]; } bench_mat4;') "
    "local vec3, quat = ffi.typeof('bench_vec3'), ffi.typeof('bench_quat') "
    "local mat4 = ffi.typeof('bench_mat4') ";

// LuaJIT computes these in doubles and rounds to float when a result is stored in its struct. The
// matrix is flat, with the translation in m[12] to m[14]: on the first call the point (4, 5, 6)
// gives x = 4 * 0.878 - 5 * 0.479 + 1, about 2.117.
constexpr Operation ffi_operations[] = {
    {"local function f(a, b) return vec3(a.x + b.x, a.y + b.y, a.z + b.z) end "
     "local a, b = vec3(1, 2, 3), vec3(4, 5, 6)",
     "a = f(a, b)"},
    {"local sqrt = math.sqrt "
     "local function f(v) local l = sqrt(v.x * v.x + v.y * v.y + v.z * v.z) "
     "  if l < 0.0001 then return vec3(0, 0, 0) end "
     "  return vec3(v.x / l, v.y / l, v.z / l) end "
     "local a = vec3(1, 2, 3)",
     "a = f(a)"},
    {"local function f(a, b) return quat(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, "
     "  a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z, "
     "  a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, "
     "  a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z) end "
     "local a, b = quat(0, 0, 0.247, 0.969), quat(0.124, 0, 0, 0.992)",
     "a = f(a, b)"},
    {"local function f(t, p) local m = t.m "
     "  return vec3(p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], "
     "    p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13], "
     "    p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]) end "
     "local m = mat4({{0.878, 0.479, 0, 0, -0.479, 0.878, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}}) "
     "local p = vec3(4, 5, 6)",
     "p = f(m, p)"},
};

// lua_tonumber raises no error: a missing or non-numeric argument reads as 0.
f32 number(lua_State* L, int index) {
    return f32(lua_tonumber(L, index));
}

// The 3 is the number of results a lua_CFunction reports to Lua, so callers return it unchanged.
int push_vector(lua_State* L, const Vector3& v) {
    lua_pushnumber(L, v.x);
    lua_pushnumber(L, v.y);
    lua_pushnumber(L, v.z);
    return 3;
}

int bare_add(lua_State* L) {
    return push_vector(L, math::add({number(L, 1), number(L, 2), number(L, 3)},
                                    {number(L, 4), number(L, 5), number(L, 6)}));
}

int bare_normalize(lua_State* L) {
    return push_vector(L, math::normalize_or_zero({number(L, 1), number(L, 2), number(L, 3)}));
}

int bare_quaternion_multiply(lua_State* L) {
    Quaternion q =
        math::multiply(Quaternion{number(L, 1), number(L, 2), number(L, 3), number(L, 4)},
                       Quaternion{number(L, 5), number(L, 6), number(L, 7), number(L, 8)});
    lua_pushnumber(L, q.x);
    lua_pushnumber(L, q.y);
    lua_pushnumber(L, q.z);
    lua_pushnumber(L, q.w);
    return 4;
}

int bare_transform(lua_State* L) {
    Matrix4x4 m;
    // Arguments count from 1 and fill the matrix row by row: argument 15 has i = 14 and lands in
    // m[3][2], the z translation.
    for (int i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = number(L, i + 1);
    return push_vector(L, math::transform_point(m, {number(L, 17), number(L, 18), number(L, 19)}));
}

void run_calls(benchmark::State& state, const char* prelude, const Operation& operation) {
    LuaEnvironmentSettings settings;
    settings.enable_ffi = true; // the FFI variant's only; the other variants ignore it
    LuaEnvironment environment(default_allocator(), nullptr, settings);
    // The tables must be registered before the chunk runs, because its setup looks up Vector3,
    // Matrix4x4 or Bare at once.
    register_math_tables(environment);
    environment.register_function_plain("Bare", "add", bare_add);
    environment.register_function_plain("Bare", "normalize", bare_normalize);
    environment.register_function_plain("Bare", "quaternion_multiply", bare_quaternion_multiply);
    environment.register_function_plain("Bare", "transform", bare_transform);
    bench::run_lua_call_loop(state, environment, std::string(prelude) + operation.setup,
                             operation.call, calls_per_run);
}

constexpr const char* operation_names[] = {"vector3_add", "vector3_normalize",
                                           "quaternion_multiply", "matrix4x4_transform"};

const bool registered = [] {
    // A further operation needs an entry in all four arrays and a higher limit here.
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop is over when the benchmark runs. An iteration
        // makes 10^6 calls, so milliseconds per iteration read as nanoseconds per call: 50 ms
        // means 50 ns.
        benchmark::RegisterBenchmark(
            (std::string("BM_engine_") + operation_names[i]).c_str(),
            [i](benchmark::State& state) { run_calls(state, "", engine_operations[i]); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_bare_cfunction_") + operation_names[i]).c_str(),
            [i](benchmark::State& state) { run_calls(state, "", bare_operations[i]); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_ffi_cdata_") + operation_names[i]).c_str(),
            [i](benchmark::State& state) { run_calls(state, ffi_types, ffi_operations[i]); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

const bool ratios = bench::add_ratio_rules({
    {"BM_bare_cfunction_", "BM_engine_"},
    {"BM_ffi_cdata_", "BM_engine_"},
});

} // namespace
} // namespace korvalin
