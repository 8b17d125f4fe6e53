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
// Threads: built with locking, every operation holds the allocator's lock and it reports itself
// thread safe; without, one thread at a time.
//
// Failure: a request no class can serve (over 1024 bytes, or an alignment that divides no large
// enough slot size) or a block the backing cannot supply gives a null pointer with size 0; nothing
// is logged.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/types.h"

namespace korvalin {

struct SlabHeader;

struct SlotClass {
    u32 slot_size = 0;
    u32 in_use = 0;   // slots handed out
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
    SlotAllocator(const char* name, Allocator& backing, bool locking);
    ~SlotAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

    u32 block_size() const { return block_size_; }
    u32 class_count() const { return u32(class_count_); }
    const SlotClass& slot_class(u32 index) const { return classes_[index]; }

private:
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
    // The first class whose slots hold a request of 4n bytes or fewer, indexed by n, so that the
    // search for a fitting class starts there instead of at the smallest.
    u8 first_class_for_quad_[max_slot_size / 4 + 1];
    bool locking_;
    Mutex lock_;
    u32 block_count_ = 0;
    SlabHeader* empty_head_ = nullptr;
    SlabHeader* empty_tail_ = nullptr;
};

} // namespace korvalin
