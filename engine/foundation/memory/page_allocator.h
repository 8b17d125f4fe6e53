// PageAllocator ("page_allocator"): whole pages of virtual memory, the backing of every other
// allocator of the set (slot blocks, heap regions, static chunks, large generic blocks, temporary
// pool chunks).
//
// Requests are rounded up to the page size of 65,536 bytes, and every region starts on a
// 65,536-byte boundary, which is also the largest alignment it meets. Owned by the memory
// start-up. Built with locking, every operation holds the allocator's own re-entrant lock and any
// thread may call; without it, one thread at a time. Failure: a null pointer with size 0 and the
// total unchanged (size 0 included); giving back a pointer that starts no live page region
// returns 0 and changes nothing.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

class PageAllocator final : public Allocator {
public:
    PageAllocator(const char* name, bool locking);

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    // Bytes of the regions handed out and not yet given back; under the lock, as other threads
    // may be changing it (the memory report reads it from the main thread).
    u64 total_allocated() override;

    u32 page_size() const { return page_size_; }

private:
    u32 page_size_;
    u64 total_ = 0;
    bool locking_;
    Mutex lock_;
};

} // namespace korvalin
