#include "foundation/containers/component_store.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Aligned wider than the chunk header, and counting its destructions.
struct alignas(32) Probe {
    Probe(int value, int& destroyed) : value(value), destroyed(&destroyed) {}
    ~Probe() { ++*destroyed; }
    int value;
    int* destroyed;
};

struct Store {
    // Runs are kept by reference: the list never grows past this.
    Store() { runs.reserve(16); }
    ~Store() {
        for (ComponentRun<Probe>& run : runs)
            store.release(run);
    }
    // A run of count slots whose records carry their run's number, every other slot left absent
    // when sparse.
    ComponentRun<Probe>& take(u32 count, bool sparse = false) {
        runs.push_back(store.acquire(count));
        ComponentRun<Probe>& run = runs.back();
        for (u32 i = 0; i < run.size(); ++i) {
            if (!sparse || i % 2 == 0)
                store.construct(run, i, int(runs.size() - 1), destroyed);
        }
        return run;
    }
    std::vector<int> walk() {
        std::vector<int> values;
        store.for_each([&](Probe& probe) { values.push_back(probe.value); });
        return values;
    }

    TestAllocator allocator;
    ComponentStore<Probe> store{allocator};
    std::vector<ComponentRun<Probe>> runs;
    int destroyed = 0;
};

TEST(ComponentStore, RunsReadTheirRecordsAndAbsentSlotsAsNull) {
    Store s;
    ComponentRun<Probe>& sparse = s.take(5, true);
    ASSERT_EQ(sparse.size(), 5u);
    std::vector<Probe*> seen;
    for (Probe* probe : sparse)
        seen.push_back(probe);
    ASSERT_EQ(seen.size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i] != nullptr, i % 2 == 0) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[i]) % alignof(Probe), 0u);
    }
    // One run is contiguous.
    EXPECT_EQ(seen[2], seen[0] + 2);
    s.store.destroy(sparse, 2);
    EXPECT_EQ(sparse[2], nullptr);
    EXPECT_EQ(s.destroyed, 1);

    EXPECT_TRUE(s.store.acquire(0).empty());
    s.allocator.fail = true;
    EXPECT_TRUE(s.take(100).empty());
}

// Freed runs are reused by later ones (the smallest that fits, split when larger), freed
// neighbours join, and the walk meets exactly the live records, newest chunk first.
TEST(ComponentStore, FreedRunsAreReusedJoinedAndWalkedPast) {
    Store s;
    s.take(4);                      // run 0: chunk A, full
    s.take(4);                      // run 1: chunk B, full
    Probe* first = s.take(2)[0];    // run 2: chunk C, twice the size
    s.take(3);                      // run 3: after run 2
    s.take(1);                      // run 4: after run 3

    s.store.release(s.runs[2]);
    // No chunk is allocated from here on (the free list has grown once).
    u64 allocations = s.allocator.allocations;
    EXPECT_EQ(s.destroyed, 2);
    EXPECT_TRUE(s.runs[2].empty());
    EXPECT_EQ(s.take(2)[0], first); // run 5, in run 2's place
    EXPECT_EQ(s.walk(), (std::vector<int>{5, 5, 3, 3, 3, 4, 1, 1, 1, 1, 0, 0, 0, 0}));

    // Runs 5 and 3 join into five slots: a run of four takes their front, one of one the rest.
    s.store.release(s.runs[5]);
    s.store.release(s.runs[3]);
    EXPECT_EQ(s.take(4)[0], first);     // run 6
    EXPECT_EQ(s.take(1)[0], first + 4); // run 7
    EXPECT_EQ(s.allocator.allocations, allocations);
    EXPECT_EQ(s.walk(), (std::vector<int>{6, 6, 6, 6, 7, 4, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(ComponentStore, AnEmptiedChunkGoesUnlessItIsTheLast) {
    Store s;
    s.take(2);
    s.take(40); // too large for the growth step: a chunk of its own
    u64 blocks = s.allocator.live_blocks;
    s.store.release(s.runs[1]);
    EXPECT_EQ(s.allocator.live_blocks, blocks - 1);
    s.store.release(s.runs[0]);
    EXPECT_EQ(s.allocator.live_blocks, blocks - 1);
    EXPECT_EQ(s.destroyed, 42);
    EXPECT_TRUE(s.walk().empty());
}

} // namespace
} // namespace korvalin
