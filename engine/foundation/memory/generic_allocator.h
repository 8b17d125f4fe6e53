// GenericAllocator ("generic_allocator"): the engine's default allocator. It has no memory of its
// own and routes each request by size to one of three parts, each reached through a proxy that
// names it in the registry:
//   under 1024 bytes                                  "generic_slot" -> the slot allocator
//   whole pages waste less than a tenth of the size   "generic_page" -> the page allocator
//   anything else                                     "generic_heap" -> the heap allocator
// A free finds the owning part from the pointer alone: the heap says whether it holds it, page
// blocks are kept in a set, and everything else belongs to the slot allocator.
//
// Ownership: blocks belong to the parts; the allocator itself holds only the storage of its set
// of page blocks, taken from the heap allocator directly. The three parts must outlive it.
//
// Threads: built with locking, the allocator reports itself thread safe. Its own lock guards only
// the set of page blocks: a request for pages holds it while it calls the page part (which takes
// its own lock inside; nothing takes them the other way), and so does a free of a pointer on a
// page boundary that the heap does not hold. Small and heap-sized requests go straight to their
// part, which is thread safe itself, and the running total is counted per thread (summed when it
// is read), so threads allocating small blocks share no lock and no counter. Without locking, one
// thread at a time.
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

private:
    Allocator& part_for_size(u64 size);
    Allocator& owner_of(void* pointer);
    // Under the lock.
    bool is_page_block(void* pointer);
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
    u64 page_size_;
    u64 total_ = 0; // without locking
    // With locking: what exited threads counted, and each live thread's own count.
    std::atomic<i64> exited_total_{0};
    std::optional<PerThreadRecords> thread_totals_;
    bool locking_;
    Mutex lock_;
};

} // namespace korvalin
