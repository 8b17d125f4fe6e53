// TestAllocator: a heap allocator for tests that counts what passes through it.
#pragma once

#include "foundation/memory/allocator.h"

#include <cstdint>

namespace korvalin::test {

class TestAllocator final : public Allocator {
public:
    explicit TestAllocator(const char* name = nullptr) : Allocator(name) {}
    ~TestAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return false; }
    u64 total_allocated() override { return live_bytes; }

    // Makes every later allocate fail.
    bool fail = false;
    // Refuses blocks larger than this.
    u64 largest = ~u64(0);
    u64 allocations = 0;
    u64 deallocations = 0; // calls, null ones included
    u64 live_blocks = 0;
    u64 live_bytes = 0;
};

} // namespace korvalin::test
