// AlignedTestAllocator: a page source for tests of the allocators that stand on pages. Regions
// start on 64 KB boundaries and their sizes are rounded up to 65,536 bytes, as the page allocator
// does; it counts what it hands out and fails on demand.
//
// Scattered regions come from the C heap. The ascending and descending placements cut regions
// one after another out of one reserved span, upwards or downwards, so that consecutive regions
// touch; the span is never reused, and under AddressSanitizer a released region stays poisoned.
// Thread safe. A deallocate of anything but a live region's base
// is a test failure and frees nothing.
#pragma once

#include "foundation/memory/allocator.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace korvalin::test {

class AlignedTestAllocator final : public Allocator {
public:
    static constexpr u64 granularity = 65536;
    enum class Placement { scattered, ascending, descending };
    // For test names.
    static const char* placement_name(Placement placement);

    explicit AlignedTestAllocator(Placement placement = Placement::scattered,
                                  u64 span_bytes = 256ull << 20);
    ~AlignedTestAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return true; }
    u64 total_allocated() override;

    // True when pointer lies inside a live region.
    bool holds(const void* pointer);
    u64 live_regions();

    // Makes every later allocate fail while set.
    bool fail = false;
    // Makes the next n allocates fail.
    u64 fail_next = 0;
    u64 allocations = 0;   // successful ones
    u64 deallocations = 0; // of live regions

private:
    std::mutex mutex_;
    Placement placement_;
    char* mapping_ = nullptr;
    char* span_ = nullptr;
    u64 span_bytes_ = 0;
    u64 span_used_ = 0;
    std::map<uintptr_t, u64> live_; // base -> size
    u64 live_bytes_ = 0;
};

} // namespace korvalin::test
