// SystemAllocator ("system_allocator"): blocks from the C runtime heap.
//
// Part of the allocator set and registered, though no engine code draws from it. Thread safe (the
// C heap locks itself; the total is a relaxed atomic, so it stays exact without a lock). Failure:
// a null pointer with size 0 and the total unchanged.
#pragma once

#include "foundation/memory/allocator.h"

#include <atomic>

namespace korvalin {

class SystemAllocator final : public Allocator {
public:
    explicit SystemAllocator(const char* name) : Allocator(name) {}

    // The alignment is not asked of the heap: it aligns every block to 16 bytes.
    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return true; }
    u64 total_allocated() override { return total_.load(std::memory_order_relaxed); }

private:
    std::atomic<u64> total_{0};
};

} // namespace korvalin
