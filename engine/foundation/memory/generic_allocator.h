// GenericAllocator ("generic_allocator"): the engine's default allocator. It has no memory of its
// own and routes each request by size to one of three parts, each reached through a proxy that
// names it in the registry:
//   under 1024 bytes                                  "generic_slot" -> the slot allocator
//   whole pages waste less than a tenth of the size   "generic_page" -> the page allocator
//   anything else                                     "generic_heap" -> the heap allocator
// A free finds the owning part from the pointer alone: the heap says whether it holds it, page
// blocks are kept in maps with their sizes (one of page_block_maps, picked by the address, so
// that threads freeing page blocks at once seldom meet on one lock), and everything else belongs
// to the slot allocator.
//
// Held page blocks: each thread holds back up to kept_page_blocks of the page blocks it frees
// (kept_page_bytes in all) and serves its later page requests from them: a request takes the
// smallest held block of at least its size and at most twice it. A block that comes and goes
// every frame then costs no call to the page part, whose mapping and unmapping stop every core
// to flush its address translations, and no lock shared with other threads. When a thread holds
// too much, its oldest held blocks go back first. The bounds let a thread's dozen or so large
// blocks of a frame, freed together at its end, serve the next frame's. A thread's held blocks go
// back to the page part when it exits, and every thread's when the allocator is destroyed. Threads
// without a record of their own (see PerThreadRecords) and allocators built without locking share
// one such hold under the lock. Held blocks count as given back.
//
// Ownership: blocks belong to the parts; the allocator itself holds only the storage of its maps
// of page blocks, taken from the heap allocator directly. The three parts must outlive it.
//
// Threads: built with locking, the allocator reports itself thread safe. Each map of page blocks
// has a short lock of its own, and the shared hold another: a page block handed out or freed, and
// a free of a pointer on a page boundary that the heap does not hold, take its map's briefly. The
// page part (thread safe itself, or through a locking proxy) is called under none of them, since
// mapping and unmapping take long. Small and heap-sized requests go straight to their part, which
// is thread safe itself, and the running total is counted per thread (summed when it is read), so
// threads allocating small blocks share no lock and no counter. Without locking, one thread at a
// time.
//
// Failure: a part that refuses gives a null pointer with size 0 (size 0 included). A page block
// that cannot be entered in its map is given back and the request fails, since it could not be
// freed later. A pointer that belongs to no part is passed to the slot allocator.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/per_thread_records.h"
#include "foundation/threads/short_lock.h"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

namespace korvalin {

class HeapAllocator;
class PageAllocator;

class GenericAllocator final : public Allocator {
public:
    static constexpr u64 slot_limit = 1024;
    // Bounds of one thread's held page blocks (and of the shared hold).
    static constexpr u32 kept_page_blocks = 16;
    static constexpr u64 kept_page_bytes = 8u << 20;
    static constexpr u32 page_block_maps = 16;

    GenericAllocator(const char* name, PageAllocator& page, HeapAllocator& heap, Allocator& slot,
                     bool locking);
    ~GenericAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    // Sizes of the blocks handed out and not yet given back, as the parts reported them.
    u64 total_allocated() override;
    // The three parts: "generic_slot", "generic_heap", "generic_page".
    void backing_allocators(Array<Allocator*>& out) override;
    // Bytes of freed page blocks held back for later page requests, by every thread.
    u64 held_page_bytes();

private:
    // Freed page blocks held back, oldest first. Only bytes is read by other threads.
    struct HeldPages {
        AllocResult blocks[kept_page_blocks];
        u32 count;
        std::atomic<u64> bytes;
    };
    struct ThreadRecord;
    // Page blocks handed out, with the size the page part gave each.
    struct alignas(64) PageBlocks {
        explicit PageBlocks(Allocator& storage) : sizes(storage) {}
        ShortLock lock;
        HashMap<void*, u64> sizes;
    };
    template <size_t... Index>
    static std::array<PageBlocks, page_block_maps> make_page_blocks(Allocator& storage,
                                                                    std::index_sequence<Index...>);

    Allocator& part_for_size(u64 size);
    Allocator& owner_of(void* pointer);
    PageBlocks& page_blocks_of(const void* pointer);
    // The calling thread's record, or null (no locking, or no record to be had).
    ThreadRecord* thread_record();
    AllocResult allocate_pages(u64 size, u32 alignment);
    u64 deallocate_pages(void* pointer, bool& freed);
    // Holds a freed page block back, taking the oldest held ones out while the hold is over its
    // bounds; returns how many blocks the caller is to give back to the page part (the freed one
    // itself when it is larger than the whole hold). Under the lock for the shared hold.
    static u32 hold_pages(HeldPages& held, AllocResult block,
                          AllocResult (&given_back)[kept_page_blocks + 1]);
    // Gives every held block back to the page part.
    void release_held(HeldPages& held);
    void count(i64 bytes);
    static void exiting_thread(void* self, void* record);

    PageAllocator* page_;
    ProxyAllocator page_part_;
    HeapAllocator* heap_;
    ProxyAllocator heap_part_;
    ProxyAllocator slot_part_;
    // The slot allocator itself when its proxy takes no lock, else the proxy: small blocks are
    // most of the traffic, and a proxy that only names its backing need not be passed through.
    Allocator* slot_path_;
    std::array<PageBlocks, page_block_maps> page_blocks_;
    HeldPages shared_held_ = {}; // under lock_
    u64 page_size_;
    u64 total_ = 0; // without locking
    // With locking: what exited threads counted, and each live thread's own count and held
    // page blocks.
    std::atomic<i64> exited_total_{0};
    std::optional<PerThreadRecords> thread_records_;
    bool locking_;
    ShortLock lock_;
};

} // namespace korvalin
