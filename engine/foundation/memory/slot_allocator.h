// SlotAllocator ("slot_allocator"): blocks of up to 1024 bytes from fixed-size slots.
//
// Memory comes from the backing allocator in blocks (65,536 bytes), each cut into four 16 KB
// slabs; a slab given to a size class is cut into slots of that class. No slot carries a header:
// every slab keeps an 80-byte header at its own end, so a slot's slab and class follow from its
// address alone. That is why the backing must hand out blocks that start at a multiple of the
// block size (the page allocator's regions do); a block that does not is given back and the
// request fails.
//
// Ownership: the allocator owns the blocks it holds and gives every one of them back to the
// backing when destroyed; slots still handed out then are lost with their blocks. The backing
// must outlive the allocator.
//
// Threads: built with locking, each class is guarded by a short lock of its own and the blocks
// and the list of empty slabs by another, taken inside a class's (never the other way); the
// allocator then reports itself thread safe. Without locking, one thread at a time.
//
// Caching (SlotCaching, for allocators built with locking): each thread keeps a small list of
// free slots per class in front of the shared classes, so that most allocations and frees touch
// no lock and no shared cache line. A list takes or gives back half its bound at a time under the
// lock; a slot freed on another thread than the one it came from joins the freeing thread's list.
// Slots in a list count as handed out for the shared classes (in_use, blocks held). A thread's
// lists go back to the classes when the thread exits. Apart from that, up to kept_empty_blocks
// blocks whose slots are all free are held for reuse before later ones go back to the backing, so
// that a class that empties and fills again does not map and unmap a block each time. Built
// without caching, every slot goes back to its class at once and an empty block at once to the
// backing.
//
// Failure: a request no class can serve (over 1024 bytes, or an alignment that divides no large
// enough slot size) or a block the backing cannot supply gives a null pointer with size 0; nothing
// is logged.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/per_thread_records.h"
#include "foundation/threads/short_lock.h"
#include "foundation/types.h"

#include <optional>

namespace korvalin {

struct SlabHeader;

struct SlotCaching {
    bool thread_caches = false;
    u32 kept_empty_blocks = 0;
};

struct alignas(64) SlotClass { // a cache line each: threads working on two classes share none
    ShortLock lock;
    u32 slot_size = 0;
    u32 in_use = 0;   // slots handed out, to callers or to thread caches
    u32 capacity = 0; // slots in all slabs of the class, used or free
    SlabHeader* all_head = nullptr;
    SlabHeader* all_tail = nullptr;
    SlabHeader* free_head = nullptr; // slabs with at least one free slot
    SlabHeader* free_tail = nullptr;
};

class SlotAllocator final : public Allocator {
public:
    static constexpr u32 default_block_size = 65536;
    static constexpr u32 slab_bytes = 16384;
    static constexpr u32 slab_header_size = 80;
    static constexpr u32 max_classes = 33;
    static constexpr u32 max_slot_size = 1024;

    // Probes the backing once: when it grants more than a block for a block request, blocks grow
    // to that size rounded up to whole slabs.
    SlotAllocator(const char* name, Allocator& backing, bool locking, SlotCaching caching = {});
    ~SlotAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

    u32 block_size() const { return block_size_; }
    // Bound of a thread's list of free slots of a class (0 without thread caches).
    u32 cache_bound(u32 class_index) const { return caching_ ? cache_bound_[class_index] : 0; }
    u32 class_count() const { return u32(class_count_); }
    const SlotClass& slot_class(u32 index) const { return classes_[index]; }

private:
    struct ThreadCache;

    i32 class_index(u64 size, u32 alignment) const;
    ThreadCache* thread_cache();
    AllocResult refill(ThreadCache& cache, u32 index);
    void flush(ThreadCache& cache, u32 index, u32 count);
    static void flush_exiting_thread(void* self, void* cache);
    // Under the class's lock: a slot of the class, or null when no block can be had.
    u8* take_slot(SlotClass& slot_class);
    void return_slot(SlabHeader* slab, void* pointer);
    bool give_slab(SlotClass& slot_class);
    void release_block(u8* block);
    SlabHeader* slab_of(void* pointer) const;
    u32* trailer_of(void* pointer) const;
    u8* block_of(void* pointer) const;

    u32 block_size_ = default_block_size;
    u32 slab_size_ = slab_bytes;
    Allocator* backing_;
    SlotClass classes_[max_classes];
    i32 class_count_ = 0;
    // The first class whose slots hold a request of 4n bytes or fewer and whose slot size the
    // alignment 2^a divides, indexed by [a][n] for alignments up to 16 (class_count_ when none);
    // other alignments search from the first class that fits the size.
    static constexpr u32 tabled_alignments = 5;
    u8 first_class_for_quad_[tabled_alignments][max_slot_size / 4 + 1];
    u16 cache_bound_[max_classes] = {};
    bool locking_;
    bool caching_;
    u32 kept_limit_;
    u32 kept_count_ = 0; // held blocks whose slabs are all empty
    ShortLock blocks_lock_;
    std::optional<PerThreadRecords> thread_caches_;
    u32 block_count_ = 0;
    SlabHeader* empty_head_ = nullptr;
    SlabHeader* empty_tail_ = nullptr;
};

} // namespace korvalin
