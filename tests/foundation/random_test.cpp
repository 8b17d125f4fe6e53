/*
 * Checks that the 64-bit seed is a pure function of its string and facts, and that the global
 * generator hands out one shared sequence however many threads draw from it.
 */
#include "foundation/math/random.h"
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// Leaves non-zero bytes where the seed's record will lie on the stack.
__attribute__((noinline)) void dirty_stack(u8 value) {
    // Volatile keeps the compiler from dropping writes that nothing reads.
    volatile u8 bytes[4096];
    for (u32 i = 0; i < sizeof bytes; ++i)
        bytes[i] = u8(value + i);
}

TEST(RandomSeed, DependsOnlyOnItsFacts) {
    os::SeedFacts facts{1700000000, 123456789, 4242, 4243, 987654321};
    dirty_stack(0x11);
    u64 first = random_seed_64("/usr/bin:/bin", facts);
    dirty_stack(0x77);
    EXPECT_EQ(random_seed_64("/usr/bin:/bin", facts), first);
    os::SeedFacts later = facts;
    later.counter += 1;
    EXPECT_NE(random_seed_64("/usr/bin:/bin", later), first);
    EXPECT_NE(random_seed_64("/bin", facts), first);
}

TEST(GlobalRandom, OneSequenceAcrossThreads) {
    const u32 seed = 12345;
    const u32 per_thread = 5000, threads = 4;
    std::set<u32> expected;
    u32 state = seed;
    for (u32 i = 0; i < per_thread * threads; ++i) {
        // The multiplier less 1 is a multiple of 4 and the increment is odd, so no state repeats
        // within 2^32 steps and the set holds 20000 values.
        state = state * 1664525u + 1013904223u;
        expected.insert(state);
    }

    seed_global_random(seed);
    EXPECT_EQ(global_random(), seed * 1664525u + 1013904223u);
    // The draw above used up the first step, so the sequence is started again.
    seed_global_random(seed);
    std::vector<std::vector<u32>> drawn(threads);
    std::vector<std::thread> workers;
    for (u32 t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            // Each thread appends only to its own vector, so the draws alone are shared.
            for (u32 i = 0; i < per_thread; ++i)
                drawn[t].push_back(global_random());
        });
    for (std::thread& worker : workers)
        worker.join();
    std::set<u32> seen;
    for (const auto& values : drawn)
        seen.insert(values.begin(), values.end());
    EXPECT_EQ(seen, expected); // every step taken once: no value lost or drawn twice
}

} // namespace
} // namespace korvalin
