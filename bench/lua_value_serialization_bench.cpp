// Saving a game's state: a save-like Lua table of 1,000 entries (numbers, strings, nested tables
// and positions) turned into bytes and back by Script.serialize and Script.deserialize, against
// LuaJIT's string.buffer and lua-cjson on the same table, all called from Lua. The engine keeps
// positions as Vector3Box values; the references, which cannot write userdata, get the same
// numbers as three-element arrays. Each variant reports the bytes it wrote.
//
// Then the save-data blob around the serialized bytes: savedata_encode and savedata_decode (block
// stream and CRC) against zlib's compress2 and uncompress with crc32 over the same bytes.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/math/math_tables.h"
#include "script/savedata.h"
#include "script/utility/utility_tables.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <zlib.h>

// Both are Lua 5.1 C-API openers; LuaJIT exports the first, lua-cjson's library the second.
extern "C" int luaopen_string_buffer(lua_State* L);
extern "C" int luaopen_cjson(lua_State* L);

namespace korvalin {
namespace {

// Builds `save` (engine form) and `plain` (positions as arrays) in the global table.
constexpr char save_like_table[] = R"(
local function build(position)
    local t = {}
    for i = 1, 1000 do
        local kind = i % 4
        if kind == 0 then
            t["score_" .. i] = i * 1.5
        elseif kind == 1 then
            t["name_" .. i] = "entity name " .. i
        elseif kind == 2 then
            t["state_" .. i] = { health = i, alive = i % 3 ~= 0, tags = { "a", "b", i } }
        else
            t["pose_" .. i] = position(i, i * 2, i * 3)
        end
    end
    return t
end
save = build(function(x, y, z) return Vector3Box(x, y, z) end)
plain = build(function(x, y, z) return { x, y, z } end)
)";

class Environment {
public:
    Environment() : environment_(default_allocator(), nullptr, LuaEnvironmentSettings()) {
        register_math_tables(environment_);
        register_misc_script_api(environment_);
        L = environment_.state();
        lua_pushcfunction(L, luaopen_string_buffer);
        lua_call(L, 0, 1);
        lua_setglobal(L, "buffer");
        luaopen_cjson(L);
        lua_setglobal(L, "cjson");
        environment_.load_string(save_like_table, false).call(false, 0);
    }

    // A function of no arguments compiled from source, in the registry.
    i32 function(const char* source) {
        environment_.load_string(source, false).call(false, 1);
        return luaL_ref(L, LUA_REGISTRYINDEX);
    }

    // Calls the function and returns the length of the string it returns.
    size_t call(i32 function) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_call(L, 0, 1);
        size_t length = lua_objlen(L, -1);
        lua_pop(L, 1);
        return length;
    }

    LuaEnvironment environment_;
    lua_State* L;
};

// Serializes the variant's table into the global `bytes`, then measures the call of use: a
// function that serializes again, or reads `bytes` back (and returns a short string, so that
// both shapes of call match).
void run(benchmark::State& state, const char* table, const char* encode, const char* decode,
         bool decoding) {
    Environment environment;
    char source[256];
    std::snprintf(source, sizeof source, "return function() bytes = %s(%s) return bytes end",
                  encode, table);
    environment.call(environment.function(source));
    if (decoding)
        std::snprintf(source, sizeof source, "return function() %s(bytes) return '' end", decode);
    i32 measured = environment.function(source);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = environment.call(measured);
    lua_getglobal(environment.L, "bytes");
    state.counters["bytes"] = f64(lua_objlen(environment.L, -1));
    lua_pop(environment.L, 1);
    benchmark::DoNotOptimize(bytes);
}

constexpr struct {
    const char* name;
    const char* table;
    const char* encode;
    const char* decode;
} formats[] = {
    {"korvalin", "save", "Script.serialize", "Script.deserialize"},
    {"string_buffer", "plain", "buffer.encode", "buffer.decode"},
    {"cjson", "plain", "cjson.encode", "cjson.decode"},
};

const bool registered = [] {
    for (const auto& format : formats) {
        for (bool decoding : {false, true}) {
            std::string name =
                std::string("BM_") + format.name + (decoding ? "_deserialize" : "_serialize");
            benchmark::RegisterBenchmark(
                name.c_str(), [&format, decoding](benchmark::State& state) {
                    run(state, format.table, format.encode, format.decode, decoding);
                });
        }
    }
    return true;
}();

// The serialized save-like table, the data of the blob benchmarks.
std::string save_bytes() {
    Environment environment;
    lua_getglobal(environment.L, "save");
    u32 size = 0;
    void* record = serialize_lua_value_record(environment.L, default_allocator(), size);
    std::string bytes(static_cast<const char*>(record), size);
    default_allocator().deallocate(record);
    return bytes;
}

void BM_korvalin_savedata_encode(benchmark::State& state) {
    std::string data = save_bytes();
    for (auto _ : state) {
        void* out = nullptr;
        u32 size = u32(data.size());
        savedata_encode(default_allocator(), data.data(), out, size, 0);
        state.counters["bytes"] = f64(size);
        default_allocator().deallocate(out);
    }
    state.SetBytesProcessed(i64(state.iterations() * data.size()));
}
BENCHMARK(BM_korvalin_savedata_encode);

void BM_zlib_savedata_encode(benchmark::State& state) {
    std::string data = save_bytes();
    std::string out(compressBound(uLong(data.size())) + 12, '\0');
    for (auto _ : state) {
        uLongf size = uLongf(out.size() - 12);
        compress2(reinterpret_cast<Bytef*>(out.data() + 12), &size,
                  reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
                  Z_DEFAULT_COMPRESSION);
        uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(out.data() + 4),
                          uInt(size + 8));
        benchmark::DoNotOptimize(crc);
        state.counters["bytes"] = f64(size + 12);
    }
    state.SetBytesProcessed(i64(state.iterations() * data.size()));
}
BENCHMARK(BM_zlib_savedata_encode);

void BM_korvalin_savedata_decode(benchmark::State& state) {
    std::string data = save_bytes();
    void* blob = nullptr;
    u32 blob_size = u32(data.size());
    savedata_encode(default_allocator(), data.data(), blob, blob_size, 0);
    for (auto _ : state) {
        void* out = nullptr;
        u32 size = blob_size;
        savedata_decode(default_allocator(), blob, out, size, 0);
        default_allocator().deallocate(out);
    }
    default_allocator().deallocate(blob);
    state.SetBytesProcessed(i64(state.iterations() * data.size()));
}
BENCHMARK(BM_korvalin_savedata_decode);

void BM_zlib_savedata_decode(benchmark::State& state) {
    std::string data = save_bytes();
    std::string compressed(compressBound(uLong(data.size())), '\0');
    uLongf compressed_size = uLongf(compressed.size());
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size,
              reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
              Z_DEFAULT_COMPRESSION);
    std::string out(data.size(), '\0');
    for (auto _ : state) {
        uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(compressed.data()),
                          uInt(compressed_size));
        benchmark::DoNotOptimize(crc);
        uLongf size = uLongf(out.size());
        uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(compressed.data()), compressed_size);
    }
    state.SetBytesProcessed(i64(state.iterations() * data.size()));
}
BENCHMARK(BM_zlib_savedata_decode);

const bool ratios = bench::add_ratio_rules({
    {"BM_string_buffer_", "BM_korvalin_"},
    {"BM_cjson_", "BM_korvalin_"},
    {"BM_zlib_", "BM_korvalin_"},
});

} // namespace
} // namespace korvalin
