// HeapAllocator ("heap_allocator"): the general-purpose heap, a RegionHeap whose regions come from
// a backing allocator (the page allocator) in multiples of 2 MB. An unnamed instance without a
// backing runs over a caller's buffer as the heap of the allocator set itself.
//
// Ownership: the heap holds every region it took from the backing in a table of at most 2,048
// entries, the first region included, and gives all of them back when destroyed (blocks still
// handed out then are lost with them). A heap built over a buffer never gives the buffer back;
// the buffer must outlive it. The backing must outlive the heap.
//
// Threads: built with locking, the region heap and the changes to the region table are guarded
// by one short lock (the backing is called inside it) and the heap reports itself thread safe;
// without, one thread at a time. contains and total_allocated read the table without the lock:
// its entries never move while their region is held, and contains first reads a count of regions
// per 64 KB of address space (folded every gigabyte), so a pointer where no region can lie is
// answered at once. The generic allocator's frees of small blocks thus never touch this heap.
//
// Caching (HeapCaching, for heaps built with locking): each thread keeps freed blocks of
// 1 KB to 64 KB in lists by size (up to 32 a size), in front of the region heap, and hands them out
// again for requests of their size class (8-aligned, or aligned as asked). A request in that range
// is made the size of its class, so that the block, freed, serves the next request of the class; a
// block keeps its usable size, which is what the caller is told. A thread holds at most
// heap_cache_bytes in its lists; they go back to the region heap when it exits or grows past that.
// The bound is large enough for a few hundred mid-sized blocks that a thread frees together and
// allocates again soon after (a frame's temporary arrays): each block that goes back costs the
// shared lock twice, once to return and once to be taken again, and threads doing so at once queue
// on it. Blocks in lists count as handed out.
//
// Failure: a request the heap cannot serve gives a null pointer with size 0: the backing refused
// a region, the heap has no backing, or the region table is full: a request of 256 KB or more
// that free space cannot serve takes a region of its own, so at most 2,048 such blocks and
// segments, the first region included, can live at once; past that, requests that need a region
// are refused rather than tracked nowhere. A heap whose first region could not be had or is too
// small (1008 bytes or less) serves nothing. Freeing a pointer the heap never handed out, or
// freeing twice, may end the process.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/region_heap.h"
#include "foundation/threads/per_thread_records.h"
#include "foundation/threads/short_lock.h"
#include "foundation/types.h"

#include <atomic>
#include <optional>

namespace korvalin {

struct HeapCaching {
    bool thread_caches = false;
};

class HeapAllocator final : public Allocator {
public:
    static constexpr i32 max_regions = 2048;
    static constexpr u64 heap_cache_bytes = 8u << 20;

    // Takes the first region of first_region_size bytes from the backing.
    HeapAllocator(const char* name, Allocator& backing, u64 first_region_size, bool locking,
                  HeapCaching caching = {});
    // Unnamed, no backing: the buffer is the heap's only region.
    HeapAllocator(void* buffer, u64 buffer_size, bool locking);
    ~HeapAllocator() override;

    // True when pointer lies inside a region the heap holds.
    bool contains(const void* pointer) const;
    i32 region_count();

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    // Bytes of the regions held, in use or not.
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

private:
    // A free entry has base 0. Entries are written under the lock (size before base) and read
    // without it; see contains.
    struct Region {
        std::atomic<uintptr_t> base{0};
        std::atomic<u64> size{0};
    };
    struct ThreadCache;

    static void* get_region(u64 size, void* user);
    static i32 release_region(void* base, u64 size, void* user);
    i32 find_region(const u8* base) const;
    bool enter_region(u8* base, u64 size);
    void leave_region(i32 index);
    void count_granules(uintptr_t base, u64 size, bool add);

    ThreadCache* thread_cache();
    void free_locked(void* pointer, u64 usable);
    void flush(ThreadCache& cache, u32 class_index, u32 count);
    static void flush_exiting_thread(void* self, void* cache);

    static constexpr u64 granule_bytes = 65536;
    static constexpr u32 granule_counts = 16384;

    Allocator* backing_ = nullptr;
    u8* first_region_ = nullptr;
    bool locking_;
    ShortLock lock_;
    RegionHeap* heap_ = nullptr;
    Region regions_[max_regions];
    std::atomic<i32> regions_used_{0}; // entries below this may be live
    i32 region_count_ = 0;             // live entries
    // Regions touching each 64 KB granule, indexed by the granule's number modulo granule_counts
    // and saturating at 255 (a saturated count only sends more pointers to the table). Written
    // under the lock.
    std::atomic<u8> granule_regions_[granule_counts] = {};
    std::optional<PerThreadRecords> thread_caches_;
};

} // namespace korvalin
