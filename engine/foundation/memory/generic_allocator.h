// GenericAllocator ("generic_allocator"): the engine's default allocator. It has no memory of its
// own and routes each request by size to one of three parts, each reached through a proxy that
// names it in the registry:
//   under 1024 bytes                                  "generic_slot" -> the slot allocator
//   whole pages waste less than a tenth of the size   "generic_page" -> the page allocator
//   anything else                                     "generic_heap" -> the heap allocator
// A free finds the owning part from the pointer alone: the heap says whether it holds it, page
// blocks are kept in a set, and everything else belongs to the slot allocator. Up to
// kept_page_blocks freed page blocks (kept_page_bytes in all) are held back from the page part
// and serve later page requests of up to their size and at least half of it: a block that comes
// and goes every frame then costs no unmapping, which stops every core to flush its address
// translations. Held blocks count as given back; the destructor returns them to the page part.
//
// Ownership: blocks belong to the parts; the allocator itself holds only the storage of its set
// of page blocks, taken from the heap allocator directly. The three parts must outlive it.
//
// Threads: built with locking, the allocator reports itself thread safe. Its own lock guards only
// the set of page blocks and the held ones: a request for pages and a free of a pointer on a page
// boundary that the heap does not hold take it to look there, and call the page part (thread safe
// itself, or through a locking proxy) without it, since mapping and unmapping take long. Small and
// heap-sized requests go straight to their part, which is thread safe itself, and the running total
// is counted per thread (summed when it is read), so threads allocating small blocks share no lock
// and no counter. Without locking, one thread at a time.
//
// Failure: a part that refuses gives a null pointer with size 0 (size 0 included). A page block
// that cannot be entered in the set is given back and the request fails, since it could not be
// freed later. A pointer that belongs to no part is passed to the slot allocator.
#pragma once

#include "foundation/containers/hash_set.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/per_thread_records.h"

#include <atomic>
#include <optional>

namespace korvalin {

class HeapAllocator;
class PageAllocator;

class GenericAllocator final : public Allocator {
public:
    static constexpr u64 slot_limit = 1024;
    static constexpr u32 kept_page_blocks = 8;
    static constexpr u64 kept_page_bytes = 8u << 20;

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
    // Bytes of freed page blocks held back for later page requests.
    u64 held_page_bytes();

private:
    Allocator& part_for_size(u64 size);
    Allocator& owner_of(void* pointer);
    // Under the lock.
    bool is_page_block(void* pointer);
    // Under the lock: a held page block that fits the request, taken out of the held ones.
    AllocResult take_kept_pages(u64 size, u32 alignment);
    // Under the lock: holds a freed page block back when there is room; returns the block when
    // there is none, for the caller to give back to the page part once it has let the lock go.
    void* keep_pages(void* pointer, u64 size);
    void count(i64 bytes);
    static void fold_exiting_thread(void* self, void* record);

    PageAllocator* page_;
    ProxyAllocator page_part_;
    HeapAllocator* heap_;
    ProxyAllocator heap_part_;
    ProxyAllocator slot_part_;
    // The slot allocator itself when its proxy takes no lock, else the proxy: small blocks are
    // most of the traffic, and a proxy that only names its backing need not be passed through.
    Allocator* slot_path_;
    HashSet<void*> page_blocks_;
    AllocResult kept_[kept_page_blocks] = {};
    u32 kept_count_ = 0;
    u64 kept_bytes_ = 0;
    u64 page_size_;
    u64 total_ = 0; // without locking
    // With locking: what exited threads counted, and each live thread's own count.
    std::atomic<i64> exited_total_{0};
    std::optional<PerThreadRecords> thread_totals_;
    bool locking_;
    Mutex lock_;
};

} // namespace korvalin
