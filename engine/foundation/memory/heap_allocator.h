// HeapAllocator ("heap_allocator"): the general-purpose heap, a RegionHeap whose regions come from
// a backing allocator (the page allocator) in multiples of 2 MB. An unnamed instance without a
// backing runs over a caller's buffer as the heap of the allocator set itself.
//
// Ownership: the heap holds every region it took from the backing in a table of at most 2,048
// entries, the first region included, and gives all of them back when destroyed (blocks still
// handed out then are lost with them). A heap built over a buffer never gives the buffer back;
// the buffer must outlive it. The backing must outlive the heap.
//
// Threads: built with locking, every operation, contains and total_allocated hold the heap's
// lock (the backing is called inside it) and the heap reports itself thread safe; without, one
// thread at a time.
//
// Failure: a request the heap cannot serve gives a null pointer with size 0: the backing refused
// a region, the heap has no backing, or the region table is full: a request of 256 KB or more
// that free space cannot serve takes a region of its own, so at most 2,048 such blocks and
// segments, the first region included, can live at once; past that, requests that need a region
// are refused rather than tracked nowhere. A
// heap whose first region could not be had or is too small (1008 bytes or less) serves nothing.
// Freeing a pointer the heap never handed out, or freeing twice, may end the process.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/region_heap.h"
#include "foundation/threads/mutex.h"
#include "foundation/types.h"

namespace korvalin {

class HeapAllocator final : public Allocator {
public:
    static constexpr i32 max_regions = 2048;

    // Takes the first region of first_region_size bytes from the backing.
    HeapAllocator(const char* name, Allocator& backing, u64 first_region_size, bool locking);
    // Unnamed, no backing: the buffer is the heap's only region.
    HeapAllocator(void* buffer, u64 buffer_size, bool locking);
    ~HeapAllocator() override;

    // True when pointer lies inside a region the heap holds.
    bool contains(const void* pointer);
    i32 region_count();

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    // Bytes of the regions held, in use or not.
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

private:
    struct Region {
        u8* base;
        u64 size;
    };

    static void* get_region(u64 size, void* user);
    static i32 release_region(void* base, u64 size, void* user);
    i32 find_region(const u8* base) const;

    Allocator* backing_ = nullptr;
    u8* first_region_ = nullptr;
    bool locking_;
    Mutex lock_;
    RegionHeap* heap_ = nullptr;
    Region regions_[max_regions];
    i32 region_count_ = 0;
};

} // namespace korvalin
