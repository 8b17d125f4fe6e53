// HashMap lookups and insertions with IdHash64 keys against std::unordered_map and
// absl::flat_hash_map, and murmur_hash_64 on name-sized inputs against the standard and abseil
// string hashes.
//
// The summary line "Ratios" gives each reference's time over the engine's (resource-table
// policy, murmur_hash_64).
#include "bench/bench_ratios.h"
#include "foundation/containers/hash_map.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/murmur_hash.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalin {
namespace {

// The three lists have the same length. The absent keys are hashed from names under another path,
// so looking them up exercises the miss path.
struct Keys {
    std::vector<u64> present; // in insertion order
    std::vector<u64> lookups; // the present keys, shuffled
    std::vector<u64> absent;
};

// Benchmark functions are entered repeatedly while the iteration count is being settled, so the
// keys for each count are hashed once and kept. The returned reference stays valid as other counts
// are added, since std::map does not move its elements.
const Keys& keys_for(u32 count) {
    static std::map<u32, Keys> cache;
    auto found = cache.find(count);
    if (found != cache.end())
        return found->second;
    Keys& keys = cache[count];
    char name[64];
    for (u32 i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "units/props/prop_%u", i);
        keys.present.push_back(IdHash64(name).id);
        std::snprintf(name, sizeof name, "units/missing/prop_%u", i);
        keys.absent.push_back(IdHash64(name).id);
    }
    keys.lookups = keys.present;
    // Shuffling stops the hit lookups from following insertion order, which could favour a table
    // that stores entries in that order. The fixed seed repeats the same order in every run.
    std::shuffle(keys.lookups.begin(), keys.lookups.end(), std::mt19937(42));
    return keys;
}

// One interface over the three maps.
template <class Hash> struct EngineMap {
    HashMap<IdHash64, u64, Hash> map{default_allocator()};
    void insert(u64 key, u64 value) { *map.get_or_insert(IdHash64(key)) = value; }
    // A missing key reads as 0, as in ReferenceMap, so both wrappers return the same for a miss.
    u64 find(u64 key) const {
        const u64* value = map.get(IdHash64(key));
        return value ? *value : 0;
    }
};

// The reference maps share one interface.
template <class Table> struct ReferenceMap {
    Table map;
    void insert(u64 key, u64 value) { map[key] = value; }
    // Uses find because operator[] would insert each absent key and grow the table during the miss
    // case.
    u64 find(u64 key) const {
        auto found = map.find(key);
        return found == map.end() ? 0 : found->second;
    }
};
using StdMap = ReferenceMap<std::unordered_map<u64, u64>>;
using AbslMap = ReferenceMap<absl::flat_hash_map<u64, u64>>;

// Lookups per timed iteration, enough to spread the cost of the loop itself thinly.
constexpr u32 batch = 1024;

template <class Map> void find_case(benchmark::State& state, bool hit) {
    const Keys& keys = keys_for(u32(state.range(0)));
    Map map;
    // Values start at 1, so a stored value is never the 0 that stands for a miss.
    for (u64 i = 0; i < keys.present.size(); ++i)
        map.insert(keys.present[i], i + 1);
    const std::vector<u64>& probes = hit ? keys.lookups : keys.absent;
    // The position carries over between iterations, so the whole key list is probed rather than
    // its first 1,024 entries. With 10,000 keys the tenth iteration starts at 9,216 and wraps to 0
    // after 784 lookups.
    u64 at = 0, sum = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < batch; ++i) {
            sum += map.find(probes[at]);
            if (++at == probes.size())
                at = 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

template <class Map> void BM_find_hit(benchmark::State& state) {
    find_case<Map>(state, true);
}
template <class Map> void BM_find_miss(benchmark::State& state) {
    find_case<Map>(state, false);
}

// Builds a map from empty, without reserving, and tears it down.
template <class Map> void BM_insert(benchmark::State& state) {
    const Keys& keys = keys_for(u32(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop so that growth and destruction are timed along with the
        // insertions.
        Map map;
        for (u64 i = 0; i < keys.present.size(); ++i)
            map.insert(keys.present[i], i);
        // Reading a key back makes the filled table count as used. The list must not be empty; the
        // smallest registered size is 10,000.
        benchmark::DoNotOptimize(map.find(keys.present[0]));
    }
    state.SetItemsProcessed(state.iterations() * keys.present.size());
}

// Registers hit, miss and insert at 10,000, 100,000 and 1,000,000 keys. The argument's spelling
// becomes part of the benchmark name, and the ratio rules below depend on it.
#define MAP_CASES(Map)                                                                             \
    BENCHMARK_TEMPLATE(BM_find_hit, Map)->RangeMultiplier(10)->Range(10000, 1000000);              \
    BENCHMARK_TEMPLATE(BM_find_miss, Map)->RangeMultiplier(10)->Range(10000, 1000000);             \
    BENCHMARK_TEMPLATE(BM_insert, Map)->RangeMultiplier(10)->Range(10000, 1000000)

MAP_CASES(EngineMap<HighBitsHash>);
MAP_CASES(EngineMap<MurmurMix32>);
MAP_CASES(StdMap);
MAP_CASES(AbslMap);

// Names of the length a resource path has.
std::vector<std::string> names_of_length(u32 length) {
    std::vector<std::string> names;
    std::mt19937 random(7);
    for (u32 i = 0; i < 256; ++i) {
        std::string name(length, 'a');
        // The alphabet has 26 letters, 2 symbols and 10 digits, so the remainder by 38 never
        // reaches the literal's NUL.
        for (char& c : name)
            c = "abcdefghijklmnopqrstuvwxyz_/0123456789"[random() % 38];
        names.push_back(name);
    }
    return names;
}

template <class HashName> void BM_hash_name(benchmark::State& state) {
    std::vector<std::string> names = names_of_length(u32(state.range(0)));
    u64 sum = 0;
    u32 at = 0;
    for (auto _ : state) {
        sum += HashName::hash(names[at]);
        // The mask works because there are exactly 256 names: 255 + 1 wraps to 0. A different
        // count needs a different wrap.
        at = (at + 1) & 255;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The three hash types offer the same static call, so BM_hash_name times them over identical
// names.
struct Murmur64 {
    static u64 hash(const std::string& name) {
        return murmur_hash_64(name.data(), i32(name.size()), 0);
    }
};
struct StdHash {
    static u64 hash(const std::string& name) {
        // The view covers the string's bytes without copying them.
        return std::hash<std::string_view>()(std::string_view(name));
    }
};
struct AbslHash {
    static u64 hash(const std::string& name) {
        return absl::Hash<std::string_view>()(std::string_view(name));
    }
};

// Doubling from 8 gives lengths of 8, 16, 32 and 64.
BENCHMARK_TEMPLATE(BM_hash_name, Murmur64)->RangeMultiplier(2)->Range(8, 64);
BENCHMARK_TEMPLATE(BM_hash_name, StdHash)->RangeMultiplier(2)->Range(8, 64);
BENCHMARK_TEMPLATE(BM_hash_name, AbslHash)->RangeMultiplier(2)->Range(8, 64);

// Each pair holds the reference's part of a name, then the engine's: BM_find_hit<StdMap>/10000
// goes with BM_find_hit<EngineMap<HighBitsHash>>/10000. The first pair compares two hash policies
// of the engine's own map. Renaming an alias or hash type means changing its string here.
const bool ratios = bench::add_ratio_rules({
    {"<EngineMap<MurmurMix32>>", "<EngineMap<HighBitsHash>>"},
    {"<StdMap>", "<EngineMap<HighBitsHash>>"},
    {"<AbslMap>", "<EngineMap<HighBitsHash>>"},
    {"<StdHash>", "<Murmur64>"},
    {"<AbslHash>", "<Murmur64>"},
});

} // namespace
} // namespace korvalin
