// Random allocate and free sequences checked against a shadow map of the live blocks: every block
// is aligned, at least as large as asked, overlaps no other live block, and keeps its contents
// until it is freed. Fixed seeds, so a failure repeats.
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/region_heap.h"
#include "foundation/memory/slot_allocator.h"
#include "tests/support/aligned_test_allocator.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::AlignedTestAllocator;
using Placement = AlignedTestAllocator::Placement;
using Random = std::mt19937_64;

// The allocator under test behind callbacks, so that one soak loop serves them all. allocate and
// deallocate must be set; deallocate has to return the size that allocate reported for the block,
// because release compares the two.
struct Subject {
    std::function<AllocResult(u64 size, u32 alignment)> allocate;
    std::function<u64(void* pointer)> deallocate;
    // True when the last allocate met a failure the test injected, so that null was allowed.
    std::function<bool()> failure_injected = [] { return false; };
    // The subject's own view of its state; checked now and then and when the load ends.
    std::function<bool(size_t live_blocks)> consistent = [](size_t) { return true; };
};

// Filled in by position, so the field order matters. max_live bounds the random target and is no
// hard cap: at the target, one step in eight still allocates.
struct Load {
    std::function<u64(Random&)> size;
    std::function<u32(Random&)> alignment;
    u32 steps;
    u32 max_live;
    u32 check_every = 1000;
};

// size is what the allocator reported, not what was asked, so the extra room is filled and checked
// too.
struct LiveBlock {
    u64 size;
    u8 fill;
};

// Large blocks are marked at both ends only: touching every page of them would cost more than
// the rest of the load.
constexpr u64 marked_end = 16384;

// Up to 32768 bytes the whole block is filled. Beyond that only the first and last 16384 are: at
// 32769 bytes a single byte in the middle stays unmarked, and filled_with must skip the same
// middle.
void fill_block(u8* bytes, u64 size, u8 fill) {
    if (size <= 2 * marked_end) {
        std::memset(bytes, fill, size);
        return;
    }
    std::memset(bytes, fill, marked_end);
    std::memset(bytes + size - marked_end, fill, marked_end);
}

// Comparing the bytes with themselves shifted by one shows that each equals the one before it, so
// checking the first against fill settles them all. size must be at least 1, or size - 1 wraps.
bool all_equal(const u8* bytes, u64 size, u8 fill) {
    return bytes[0] == fill && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

bool filled_with(const u8* bytes, u64 size, u8 fill) {
    if (size <= 2 * marked_end)
        return all_equal(bytes, size, fill);
    return all_equal(bytes, marked_end, fill) &&
           all_equal(bytes + size - marked_end, marked_end, fill);
}

// Runs the load to its end and then frees whatever is still live.
void soak(const Subject& subject, const Load& load, u64 seed) {
    Random random(seed);
    // Both containers hold the same addresses and must change together: the ordered map finds a
    // new block's neighbours, the vector lets a random block be picked by index.
    std::map<uintptr_t, LiveBlock> by_address;
    std::vector<uintptr_t> live;
    u32 target = load.max_live / 2;

    // Removes by moving the last address into the gap, which is cheap and needs no order in live.
    // The contents are checked before the block is freed, as they may not be read afterwards. A
    // failed ASSERT returns only from this lambda, so callers test HasFatalFailure themselves.
    auto release = [&](size_t index) {
        uintptr_t address = live[index];
        live[index] = live.back();
        live.pop_back();
        LiveBlock block = by_address[address];
        by_address.erase(address);
        u8* bytes = reinterpret_cast<u8*>(address);
        ASSERT_TRUE(filled_with(bytes, block.size, block.fill)) << "block at " << address;
        ASSERT_EQ(subject.deallocate(bytes), block.size);
    };

    for (u32 step = 0; step < load.steps; ++step) {
        // A new target between 0 and max_live every 4096 steps makes the live count rise and fall;
        // 200000 steps draw 49 targets.
        if (step % 4096 == 0)
            target = u32(random() % (load.max_live + 1));
        // Below the target seven steps in eight allocate, otherwise one in eight, so the count
        // drifts towards it. With nothing live the step must allocate, since release needs a block
        // to pick.
        bool grow = live.empty() || (live.size() < target ? random() % 8 != 0 : random() % 8 == 0);
        if (grow) {
            u64 size = load.size(random);
            u32 alignment = load.alignment(random);
            AllocResult block = subject.allocate(size, alignment);
            if (!block.pointer) {
                ASSERT_TRUE(subject.failure_injected()) << size << " at " << alignment;
                ASSERT_EQ(block.size, 0u);
                continue;
            }
            uintptr_t address = reinterpret_cast<uintptr_t>(block.pointer);
            ASSERT_GE(block.size, size);
            ASSERT_EQ(address % alignment, 0u) << size << " at " << alignment;
            // Live blocks never overlap each other, so checking the two neighbours is enough. With
            // a live block at 0x100 of 0x40 bytes, a new one at 0x120 finds it as before, whose
            // end 0x140 lies above 0x120, and the test fails.
            auto after = by_address.lower_bound(address);
            ASSERT_TRUE(after == by_address.end() || after->first >= address + block.size);
            if (after != by_address.begin()) {
                auto before = std::prev(after);
                ASSERT_LE(before->first + before->second.size, address);
            }
            u8 fill = u8(random());
            fill_block(static_cast<u8*>(block.pointer), block.size, fill);
            by_address[address] = {block.size, fill};
            live.push_back(address);
        } else {
            release(random() % live.size());
            if (testing::Test::HasFatalFailure())
                return;
        }
        if (step % load.check_every == 0) {
            ASSERT_TRUE(subject.consistent(live.size())) << "at step " << step;
        }
    }
    while (!live.empty()) {
        release(live.size() - 1);
        if (testing::Test::HasFatalFailure())
            return;
    }
    ASSERT_TRUE(subject.consistent(0));
}

u64 slot_size(Random& random) {
    return 1 + random() % 1024;
}
// Powers of two from 1 to 64.
u32 small_alignment(Random& random) {
    return 1u << (random() % 7);
}

TEST(AllocatorSoak, SlotAllocator) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    Subject subject;
    subject.allocate = [&](u64 size, u32 alignment) { return slots.allocate(size, alignment); };
    subject.deallocate = [&](void* pointer) { return slots.deallocate(pointer); };
    // Each live block must occupy exactly one slot over all classes, and the total must match what
    // was taken from pages.
    subject.consistent = [&](size_t live_blocks) {
        u64 in_use = 0;
        for (u32 i = 0; i < slots.class_count(); ++i)
            in_use += slots.slot_class(i).in_use;
        return in_use == live_blocks && slots.total_allocated() == pages.total_allocated();
    };
    soak(subject, {slot_size, small_alignment, 200000, 3000}, 0x5107);
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(pages.live_regions(), 0u);
}

// Each thread has its own shadow map, so the overlap check sees only that thread's blocks; a block
// handed to two threads can still show up as overwritten fill bytes. consistent keeps its default
// because one thread's live count says nothing about the shared totals.
TEST(AllocatorSoak, SlotAllocatorSharedByThreads) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, true);
    Subject subject;
    subject.allocate = [&](u64 size, u32 alignment) { return slots.allocate(size, alignment); };
    subject.deallocate = [&](void* pointer) { return slots.deallocate(pointer); };
    std::vector<std::thread> threads;
    for (u64 seed = 1; seed <= 4; ++seed)
        threads.emplace_back([&, seed] {
            soak(subject, {slot_size, small_alignment, 20000, 500}, seed);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(pages.live_regions(), 0u);
}

// Mostly small blocks, some up to 128 KB, a few large enough for regions of their own.
u64 heap_size(Random& random) {
    // One draw picks the band: 60 in 100 give 1 to 256 bytes, 25 give 257 to 8256, 12 give 8192 to
    // 139263 and 3 give 262144 to 1310719.
    u32 kind = u32(random() % 100);
    if (kind < 60)
        return 1 + random() % 256;
    if (kind < 85)
        return 257 + random() % 8000;
    if (kind < 97)
        return 8192 + random() % (128 * 1024);
    return 256 * 1024 + random() % (1024 * 1024);
}

u32 heap_alignment(Random& random) {
    static const u32 alignments[] = {16, 32, 64, 128, 4096};
    return random() % 8 != 0 ? 8 : alignments[random() % 5];
}

// Regions for a bare RegionHeap, with every 40th request refused. Like the heap allocator it
// only takes back ranges made of whole regions.
struct RegionSource {
    explicit RegionSource(Placement placement) : pages(placement, 1ull << 30) {}

    static void* get(u64 size, void* user) {
        RegionSource& self = *static_cast<RegionSource*>(user);
        // Requests 40, 80 and so on are refused. The flag stays set until the test clears it
        // before its next allocation.
        if (++self.requests % 40 == 0) {
            self.refused = true;
            return RegionHeap::region_failure();
        }
        AllocResult region = self.pages.allocate(size, 4);
        if (!region.pointer)
            return RegionHeap::region_failure();
        self.regions[reinterpret_cast<uintptr_t>(region.pointer)] = size;
        return region.pointer;
    }

    static i32 release(void* base, u64 size, void* user) {
        RegionSource& self = *static_cast<RegionSource*>(user);
        uintptr_t start = reinterpret_cast<uintptr_t>(base);
        // The first pass only checks that whole regions cover the range, so a refusal leaves
        // everything untouched. With regions of 64 KB and 128 KB side by side, releasing 192 KB
        // passes, but 128 KB is refused: after the first region 64 KB remain and the second is
        // larger.
        for (u64 checked = 0; checked < size;) {
            auto region = self.regions.find(start + checked);
            if (region == self.regions.end() || region->second > size - checked) {
                ++self.partial_releases;
                return -1;
            }
            checked += region->second;
        }
        for (u64 released = 0; released < size;) {
            auto region = self.regions.find(start + released);
            released += region->second;
            self.pages.deallocate(reinterpret_cast<void*>(region->first));
            self.regions.erase(region);
        }
        return 0;
    }

    AlignedTestAllocator pages;
    std::map<uintptr_t, u64> regions;
    u64 requests = 0;
    u64 partial_releases = 0;
    bool refused = false;
};

class RegionHeapSoak : public testing::TestWithParam<Placement> {};

TEST_P(RegionHeapSoak, KeepsBlocksAndItsOwnInvariants) {
    RegionSource source(GetParam());
    // This region comes straight from pages and is not recorded in source.regions. That is why the
    // map can be empty after destroy and why the test frees this one itself.
    AllocResult first = source.pages.allocate(RegionHeap::granularity, 4);
    ASSERT_NE(first.pointer, nullptr);
    RegionHeap* heap = RegionHeap::create(first.pointer, RegionHeap::granularity, RegionSource::get,
                                          RegionSource::release, &source);
    ASSERT_NE(heap, nullptr);

    Subject subject;
    subject.allocate = [&](u64 size, u32 alignment) -> AllocResult {
        // Cleared for each call, so that failure_injected speaks of the latest allocation alone.
        // For a null block usable_size has to give 0, which soak asserts.
        source.refused = false;
        void* block = heap->allocate_aligned(alignment, size);
        return {block, RegionHeap::usable_size(block)};
    };
    subject.deallocate = [&](void* pointer) {
        // The size must be read before the block is freed.
        u64 size = RegionHeap::usable_size(pointer);
        heap->free(pointer);
        return size;
    };
    subject.failure_injected = [&] { return source.refused; };
    subject.consistent = [&](size_t) { return heap->verify(); };
    soak(subject, {heap_size, heap_alignment, 40000, 1500, 500}, 0xbeef + u64(GetParam()));

    // Shows that the load outgrew the first region and really exercised the callbacks.
    EXPECT_GT(source.requests, 10u);
    heap->destroy();
    EXPECT_TRUE(source.regions.empty()); // every segment went back
    source.pages.deallocate(first.pointer);
}

INSTANTIATE_TEST_SUITE_P(Placements, RegionHeapSoak,
                         testing::Values(Placement::scattered, Placement::ascending,
                                         Placement::descending),
                         [](const auto& info) {
                             return AlignedTestAllocator::placement_name(info.param);
                         });

TEST(AllocatorSoak, HeapAllocator) {
    AlignedTestAllocator pages(Placement::ascending, 1ull << 30);
    // Declared after pages and so destroyed before it, while the allocator that backs its regions
    // still exists.
    HeapAllocator heap(nullptr, pages, RegionHeap::granularity, true);
    Subject subject;
    subject.allocate = [&](u64 size, u32 alignment) {
        AllocResult block = heap.allocate(size, alignment);
        EXPECT_TRUE(!block.pointer || heap.contains(block.pointer));
        return block;
    };
    subject.deallocate = [&](void* pointer) { return heap.deallocate(pointer); };
    // Every region the heap counts must match one live region in pages, byte totals included.
    subject.consistent = [&](size_t) {
        return heap.total_allocated() == pages.total_allocated() &&
               u64(heap.region_count()) == pages.live_regions();
    };
    soak(subject, {heap_size, heap_alignment, 30000, 1500}, 0x4ea9);
}

} // namespace
} // namespace korvalin
