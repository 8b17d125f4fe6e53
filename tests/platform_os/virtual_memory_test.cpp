#include "platform/os/virtual_memory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin::os {
namespace {

TEST(VirtualMemory, RegionsAreAlignedRecordedAndReleasedOnce) {
    void* region = commit_region(3 * 65536 + 1);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(uintptr_t(region) % virtual_memory_granularity, 0u);
    EXPECT_EQ(region_size(region), 4u * 65536);
    EXPECT_EQ(region_size(static_cast<char*>(region) + 65536), 0u);
    EXPECT_EQ(commit_region(0), nullptr);

    EXPECT_FALSE(release_region(static_cast<char*>(region) + 65536));
    EXPECT_TRUE(release_region(region));
    EXPECT_FALSE(release_region(region));
    EXPECT_EQ(region_size(region), 0u);
}

// Hundreds of live regions at once, taken out in an order that leaves holes in the record: every
// region still answers its own size until it is released, and only once.
TEST(VirtualMemory, ManyLiveRegionsKeepTheirSizesWhileOthersGo) {
    constexpr int count = 700;
    std::vector<std::pair<void*, uint64_t>> held;
    for (int i = 0; i < count; ++i) {
        uint64_t size = uint64_t(1 + i % 3) * 65536;
        void* region = commit_region(size);
        ASSERT_NE(region, nullptr);
        held.emplace_back(region, size);
    }
    for (int i = 0; i < count; i += 3)
        ASSERT_TRUE(release_region(held[i].first));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(region_size(held[i].first), i % 3 == 0 ? 0u : held[i].second) << i;
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(release_region(held[i].first), i % 3 != 0) << i;
}

// Threads that commit and release at once never share a byte: each fills its regions with its
// own mark and finds the mark intact before it lets them go.
TEST(VirtualMemory, ConcurrentCommitsNeverOverlap) {
    constexpr int thread_count = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(thread_count, 0);
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([t, &failures] {
            std::vector<std::pair<unsigned char*, uint64_t>> held;
            for (int round = 0; round < 200; ++round) {
                uint64_t size = uint64_t(1 + (round + t) % 3) * 65536;
                auto* region = static_cast<unsigned char*>(commit_region(size));
                if (!region || region_size(region) != size) {
                    ++failures[t];
                    continue;
                }
                std::memset(region, t + 1, size);
                held.emplace_back(region, size);
                if (held.size() > 4) {
                    auto [old, old_size] = held.front();
                    held.erase(held.begin());
                    if (old[0] != t + 1 || old[old_size - 1] != t + 1 || !release_region(old))
                        ++failures[t];
                }
            }
            for (auto [region, size] : held)
                release_region(region);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
} // namespace korvalin::os

namespace korvalin::os {
namespace {

TEST(VirtualMemory, ReleasedSmallRegionsAreReusedAndBigOnesUnmapped) {
    void* small = commit_region(65536);
    ASSERT_NE(small, nullptr);
    ASSERT_TRUE(release_region(small));
    EXPECT_EQ(region_size(small), 0u); // released: no longer a live region, even while kept
    void* again = commit_region(65536);
    EXPECT_EQ(again, small);
    EXPECT_EQ(region_size(again), 65536u);
    EXPECT_TRUE(release_region(again));

    // A kept region larger than a request serves it from its front and keeps the rest.
    void* wide = commit_region(37 * 65536);
    ASSERT_NE(wide, nullptr);
    ASSERT_TRUE(release_region(wide));
    void* front = commit_region(29 * 65536);
    EXPECT_EQ(front, wide);
    void* rest = commit_region(8 * 65536);
    EXPECT_EQ(rest, static_cast<char*>(wide) + 29 * 65536);
    EXPECT_EQ(region_size(rest), 8u * 65536);
    EXPECT_TRUE(release_region(front));
    EXPECT_TRUE(release_region(rest));

    void* big = commit_region(8u << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(release_region(big));
    EXPECT_FALSE(release_region(big));
}

} // namespace
} // namespace korvalin::os
