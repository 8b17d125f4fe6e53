/*
 * Hands out regions in whole 64 KB granules, either from the C heap or cut from one mapped span,
 * and records each in a map from base to size. That map drives everything else: release, size
 * queries, the containment test and the leak check at destruction. One mutex guards the map and
 * the counters. Span regions are never handed out twice, so a test that uses a span can exhaust it
 * even when it frees everything.
 */
#include "tests/support/aligned_test_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace korvalin::test {

AlignedTestAllocator::AlignedTestAllocator(Placement placement, u64 span_bytes)
    : Allocator(nullptr), placement_(placement) {
    if (placement_ != Placement::scattered) {
        // Mapped rather than taken from the heap: only the pages touched get committed.
        span_bytes_ = span_bytes / granularity * granularity;
        // The extra granule leaves room to move the start up to a 64 KB boundary: a mapping at
        // offset 0x3000 within a granule moves up by 0xd000, and one already aligned moves by a
        // whole granule. If mapping fails, span_ stays null and allocations return empty.
        void* mapped = mmap(nullptr, span_bytes_ + granularity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped != MAP_FAILED) {
            mapping_ = static_cast<char*>(mapped);
            span_ = mapping_ + (granularity - reinterpret_cast<uintptr_t>(mapping_) % granularity);
        }
    }
}

AlignedTestAllocator::~AlignedTestAllocator() {
    EXPECT_EQ(live_.size(), 0u) << "regions leaked";
    if (placement_ == Placement::scattered) {
        for (auto& [base, size] : live_)
            std::free(reinterpret_cast<void*>(base));
    }
    if (mapping_) {
        // Poison belongs to the addresses, not the mapping, so it is lifted before they are given
        // back and possibly mapped again for something else.
        ASAN_UNPOISON_MEMORY_REGION(span_, span_bytes_);
        munmap(mapping_, span_bytes_ + granularity);
    }
}

namespace {

// Fresh regions start with a pattern, not zeros, at both ends, where heaps keep their records;
// filling all of every region would cost more than the tests that use them.
void mark_fresh(char* region, u64 size) {
    // For a region of one granule both fills cover the same bytes.
    u64 end = std::min<u64>(size, AlignedTestAllocator::granularity);
    std::memset(region, 0xcd, end);
    std::memset(region + size - end, 0xcd, end);
}

} // namespace

const char* AlignedTestAllocator::placement_name(Placement placement) {
    switch (placement) {
    case Placement::scattered:
        return "scattered";
    case Placement::ascending:
        return "ascending";
    case Placement::descending:
        return "descending";
    }
    return "unknown";
}

AllocResult AlignedTestAllocator::allocate(u64 size, u32) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Calls refused here don't use up fail_next.
    if (fail || size == 0)
        return {};
    if (fail_next != 0) {
        --fail_next;
        return {};
    }
    // Rounds up to whole granules: 1 becomes 65536, and 65537 becomes 131072. The caller is told
    // the rounded size.
    u64 rounded = (size + granularity - 1) / granularity * granularity;
    char* region = nullptr;
    switch (placement_) {
    case Placement::scattered:
        region = static_cast<char*>(std::aligned_alloc(granularity, rounded));
        break;
    case Placement::ascending:
        if (span_ && span_bytes_ - span_used_ >= rounded)
            region = span_ + span_used_;
        break;
    case Placement::descending:
        // Cuts from the top: in a span of 0x30000 bytes, two regions of 0x10000 start at offsets
        // 0x20000 and 0x10000.
        if (span_ && span_bytes_ - span_used_ >= rounded)
            region = span_ + span_bytes_ - span_used_ - rounded;
        break;
    }
    if (!region)
        return {};
    if (placement_ != Placement::scattered)
        span_used_ += rounded;
    mark_fresh(region, rounded);
    live_[reinterpret_cast<uintptr_t>(region)] = rounded;
    live_bytes_ += rounded;
    ++allocations;
    return {region, rounded};
}

u64 AlignedTestAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = live_.find(reinterpret_cast<uintptr_t>(pointer));
    if (found == live_.end()) {
        ADD_FAILURE() << "deallocate of " << pointer << ", which is no live region's base";
        return 0;
    }
    u64 size = found->second;
    live_.erase(found);
    live_bytes_ -= size;
    ++deallocations;
    // A span region is poisoned instead of reused, and span_used_ doesn't go back.
    if (placement_ == Placement::scattered)
        std::free(pointer);
    else
        ASAN_POISON_MEMORY_REGION(pointer, size); // any later touch of the region is reported
    return size;
}

u64 AlignedTestAllocator::allocated_size(void* pointer) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = live_.find(reinterpret_cast<uintptr_t>(pointer));
    return found == live_.end() ? 0 : found->second;
}

u64 AlignedTestAllocator::total_allocated() {
    std::lock_guard<std::mutex> hold(mutex_);
    return live_bytes_;
}

bool AlignedTestAllocator::holds(const void* pointer) {
    std::lock_guard<std::mutex> hold(mutex_);
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    // Finds the first base beyond the address, then steps back to the one region that could
    // contain it. With a region of 0x10000 bytes at 0x10000, 0x1ffff is inside and 0x20000 is not.
    auto after = live_.upper_bound(address);
    if (after == live_.begin())
        return false;
    --after;
    return address < after->first + after->second;
}

u64 AlignedTestAllocator::live_regions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return live_.size();
}

} // namespace korvalin::test
