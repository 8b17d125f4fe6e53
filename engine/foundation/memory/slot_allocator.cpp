#include "foundation/memory/slot_allocator.h"

#include "foundation/containers/array.h"
#include "foundation/memory/optional_lock.h"

#include <cstring>
#include <sanitizer/asan_interface.h>

namespace korvalin {

namespace {

constexpr u32 slot_sizes[] = {8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,
                              64,  72,  80,  96,  112, 128, 144, 160, 192, 224, 256,
                              288, 320, 384, 448, 512, 576, 640, 768, 896, 1024};
constexpr u32 trailer_size = 8;

} // namespace

struct SlabShape {
    u32 slot_size;
    u32 capacity;
};

// Lies in the last 80 bytes of its slab. While the slab is on the empty list the first two words
// link that list instead of naming a class. The last 8 bytes are left alone: in a block's last
// slab they hold the block trailer.
struct SlabHeader {
    union {
        SlotClass* owner;
        SlabHeader* empty_prev;
    };
    union {
        SlabShape shape;
        SlabHeader* empty_next;
    };
    u32 free_count;
    u32 unused;
    u8* next_fresh;
    u8* free_list; // last freed slot; each freed slot's first 8 bytes point to the one before
    SlabHeader* all_prev;
    SlabHeader* all_next;
    SlabHeader* free_prev;
    SlabHeader* free_next;
    u8 trailer_space[trailer_size];
};
static_assert(sizeof(SlabHeader) == SlotAllocator::slab_header_size);

namespace {

using SlabLink = SlabHeader* SlabHeader::*;

template <SlabLink prev, SlabLink next>
void push_front(SlabHeader*& head, SlabHeader*& tail, SlabHeader* slab) {
    slab->*prev = nullptr;
    slab->*next = head;
    if (head)
        head->*prev = slab;
    else
        tail = slab;
    head = slab;
}

template <SlabLink prev, SlabLink next>
void unlink(SlabHeader*& head, SlabHeader*& tail, SlabHeader* slab) {
    if (slab->*prev)
        (slab->*prev)->*next = slab->*next;
    else
        head = slab->*next;
    if (slab->*next)
        (slab->*next)->*prev = slab->*prev;
    else
        tail = slab->*prev;
    slab->*prev = nullptr;
    slab->*next = nullptr;
}

constexpr auto push_empty = push_front<&SlabHeader::empty_prev, &SlabHeader::empty_next>;
constexpr auto unlink_empty = unlink<&SlabHeader::empty_prev, &SlabHeader::empty_next>;
constexpr auto push_all = push_front<&SlabHeader::all_prev, &SlabHeader::all_next>;
constexpr auto unlink_all = unlink<&SlabHeader::all_prev, &SlabHeader::all_next>;
constexpr auto push_free = push_front<&SlabHeader::free_prev, &SlabHeader::free_next>;
constexpr auto unlink_free = unlink<&SlabHeader::free_prev, &SlabHeader::free_next>;

// Slots of 12, 20, ... bytes are only 4-aligned, so the free-list link is copied, not loaded.
u8* read_link(const u8* slot) {
    u8* link;
    std::memcpy(&link, slot, sizeof link);
    return link;
}

void write_link(u8* slot, u8* link) {
    std::memcpy(slot, &link, sizeof link);
}

// A free slot stays unaddressable under the address sanitizer while it waits in a list; only its
// link is opened for the moment it is written or read.
void push_slot(u8*& head, u8* slot, u32 slot_size) {
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(u8*));
    write_link(slot, head);
    ASAN_POISON_MEMORY_REGION(slot, slot_size);
    head = slot;
}

u8* pop_slot(u8*& head, u32 slot_size) {
    u8* slot = head;
    ASAN_UNPOISON_MEMORY_REGION(slot, slot_size);
    head = read_link(slot);
    return slot;
}

// A thread keeps up to this many bytes of free slots per class (and from 16 to 256 slots):
// enough that a burst of a few hundred allocations and frees of one size stays in the thread
// (with less, threads that allocate in bursts queue on the class locks to refill and flush),
// little enough that idle threads hold few blocks.
constexpr u32 cache_bytes_per_class = 262144;

} // namespace

struct SlotAllocator::ThreadCache {
    struct List {
        u8* head; // last freed slot; each links to the one freed before it
        u32 count;
        u32 unused;
    };
    List lists[max_classes - 1];
};

SlotAllocator::SlotAllocator(const char* name, Allocator& backing, bool locking,
                             SlotCaching caching)
    : Allocator(name), backing_(&backing), locking_(locking),
      caching_(locking && caching.thread_caches), kept_limit_(caching.kept_empty_blocks) {
    if (caching_)
        thread_caches_.emplace(this, flush_exiting_thread);
    AllocResult probe = backing_->allocate(block_size_, 4);
    if (probe.pointer) {
        if (probe.size > block_size_)
            block_size_ = u32((probe.size + slab_size_ - 1) / slab_size_ * slab_size_);
        backing_->deallocate(probe.pointer);
    }
    for (u32 size : slot_sizes)
        classes_[class_count_++].slot_size = size;
    for (u32 shift = 0; shift < tabled_alignments; ++shift) {
        i32 first = 0;
        for (u32 quad = 0; quad <= max_slot_size / 4; ++quad) {
            while (first < class_count_ && (classes_[first].slot_size < quad * 4 ||
                                            classes_[first].slot_size % (1u << shift) != 0))
                ++first;
            first_class_for_quad_[shift][quad] = u8(first);
        }
    }
    for (i32 i = 0; i < class_count_; ++i) {
        u32 bound = cache_bytes_per_class / classes_[i].slot_size;
        cache_bound_[i] = u16(bound < 16 ? 16 : bound > 256 ? 256 : bound);
    }
}

SlotAllocator::~SlotAllocator() {
    // Slots in the threads' lists go with their blocks below.
    if (thread_caches_)
        thread_caches_->detach();
    // Every slab of a held block goes to the empty list first, so that each block can then be
    // unlinked and given back whole.
    for (i32 i = 0; i < class_count_; ++i) {
        SlotClass& slot_class = classes_[i];
        while (SlabHeader* slab = slot_class.all_head) {
            unlink_all(slot_class.all_head, slot_class.all_tail, slab);
            push_empty(empty_head_, empty_tail_, slab);
        }
    }
    while (empty_head_)
        release_block(block_of(empty_head_));
}

// Slabs are always slab_bytes long: the constant lets the compiler mask instead of dividing on
// every free.
SlabHeader* SlotAllocator::slab_of(void* pointer) const {
    u64 address = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<SlabHeader*>(address + (slab_bytes - address % slab_bytes) -
                                         slab_header_size);
}

u32* SlotAllocator::trailer_of(void* pointer) const {
    u64 address = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<u32*>(address + (block_size_ - address % block_size_) - trailer_size);
}

u8* SlotAllocator::block_of(void* pointer) const {
    u64 address = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<u8*>(address - address % block_size_);
}

// Under the class's lock; takes the blocks lock for the empty list and the block's trailer.
bool SlotAllocator::give_slab(SlotClass& slot_class) {
    SlabHeader* slab;
    {
        OptionalLock hold(blocks_lock_, locking_);
        bool fresh = false;
        if (!empty_head_) {
            fresh = true;
            AllocResult block = backing_->allocate(block_size_, 4);
            if (!block.pointer)
                return false;
            // The address rules only hold for blocks on a block-size boundary.
            if (reinterpret_cast<uintptr_t>(block.pointer) % block_size_ != 0) {
                backing_->deallocate(block.pointer);
                return false;
            }
            ++block_count_;
            u8* base = static_cast<u8*>(block.pointer);
            *trailer_of(base) = 0;
            for (u32 offset = 0; offset < block_size_; offset += slab_size_)
                push_empty(empty_head_, empty_tail_, slab_of(base + offset));
        }
        slab = empty_head_;
        unlink_empty(empty_head_, empty_tail_, slab);
        u32* trailer = trailer_of(slab);
        if (*trailer == 0 && !fresh)
            --kept_count_;
        ++*trailer;
    }

    u32 capacity = (slab_size_ - slab_header_size) / slot_class.slot_size;
    slab->owner = &slot_class;
    slab->shape = {slot_class.slot_size, capacity};
    slab->free_count = capacity;
    slab->next_fresh = reinterpret_cast<u8*>(slab) + slab_header_size - slab_size_;
    slab->free_list = nullptr;
    push_all(slot_class.all_head, slot_class.all_tail, slab);
    push_free(slot_class.free_head, slot_class.free_tail, slab);
    slot_class.capacity += capacity;
    // Under the address sanitizer a slot is addressable only while it is handed out, so that
    // engine code that touches freed or never-used slots is reported.
    ASAN_POISON_MEMORY_REGION(slab->next_fresh, slab_size_ - slab_header_size);
    return true;
}

void SlotAllocator::release_block(u8* block) {
    for (u32 offset = 0; offset < block_size_; offset += slab_size_)
        unlink_empty(empty_head_, empty_tail_, slab_of(block + offset));
    --block_count_;
    ASAN_UNPOISON_MEMORY_REGION(block, block_size_);
    backing_->deallocate(block);
}

i32 SlotAllocator::class_index(u64 size, u32 alignment) const {
    if (size > max_slot_size)
        return -1;
    u32 quad = u32(size + 3) / 4;
    i32 index;
    if (alignment <= 16 && (alignment & (alignment - 1)) == 0) {
        index = first_class_for_quad_[alignment <= 1 ? 0 : 31 - __builtin_clz(alignment)][quad];
    } else {
        // The first class at least as large whose slot size the alignment divides.
        index = first_class_for_quad_[0][quad];
        while (index < class_count_ && classes_[index].slot_size % alignment != 0)
            ++index;
    }
    return index < class_count_ ? index : -1;
}

SlotAllocator::ThreadCache* SlotAllocator::thread_cache() {
    static_assert(sizeof(ThreadCache) <= per_thread_record_bytes);
    return caching_ ? static_cast<ThreadCache*>(thread_caches_->record()) : nullptr;
}

u8* SlotAllocator::take_slot(SlotClass& slot_class) {
    if (!slot_class.free_head && !give_slab(slot_class))
        return nullptr;
    SlabHeader* slab = slot_class.free_head;
    ++slot_class.in_use;
    if (--slab->free_count == 0)
        unlink_free(slot_class.free_head, slot_class.free_tail, slab);
    if (slab->free_list)
        return pop_slot(slab->free_list, slot_class.slot_size);
    u8* slot = slab->next_fresh;
    ASAN_UNPOISON_MEMORY_REGION(slot, slot_class.slot_size);
    slab->next_fresh += slot_class.slot_size;
    return slot;
}

AllocResult SlotAllocator::allocate(u64 size, u32 alignment) {
    i32 index = class_index(size, alignment);
    if (index < 0)
        return {};
    if (ThreadCache* cache = thread_cache()) {
        ThreadCache::List& list = cache->lists[index];
        if (list.head) {
            --list.count;
            return {pop_slot(list.head, classes_[index].slot_size), classes_[index].slot_size};
        }
        return refill(*cache, u32(index));
    }
    OptionalLock hold(classes_[index].lock, locking_);
    u8* slot = take_slot(classes_[index]);
    if (!slot)
        return {};
    return {slot, classes_[index].slot_size};
}

// Half a list's bound at a time: the next run of allocations finds slots without the lock, and
// a run of frees that follows has room before it must give any back.
AllocResult SlotAllocator::refill(ThreadCache& cache, u32 index) {
    SlotClass& slot_class = classes_[index];
    ThreadCache::List& list = cache.lists[index];
    u32 wanted = cache_bound_[index] / 2;
    u8* first;
    {
        ShortLockHold hold(slot_class.lock);
        first = take_slot(slot_class);
        if (!first)
            return {};
        for (u32 n = 1; n < wanted; ++n) {
            u8* slot = take_slot(slot_class);
            if (!slot)
                break;
            push_slot(list.head, slot, slot_class.slot_size);
            ++list.count;
        }
    }
    return {first, slot_class.slot_size};
}

void SlotAllocator::flush(ThreadCache& cache, u32 index, u32 count) {
    ThreadCache::List& list = cache.lists[index];
    u32 slot_size = classes_[index].slot_size;
    ShortLockHold hold(classes_[index].lock);
    for (; count != 0 && list.head; --count) {
        u8* slot = pop_slot(list.head, slot_size);
        --list.count;
        return_slot(slab_of(slot), slot);
    }
}

void SlotAllocator::flush_exiting_thread(void* self, void* cache) {
    auto& allocator = *static_cast<SlotAllocator*>(self);
    auto& lists = *static_cast<ThreadCache*>(cache);
    for (i32 i = 0; i < allocator.class_count_; ++i)
        allocator.flush(lists, u32(i), lists.lists[i].count);
}

// Under the class's lock; takes the blocks lock when the slab empties.
void SlotAllocator::return_slot(SlabHeader* slab, void* pointer) {
    SlotClass& slot_class = *slab->owner;
    u32 capacity = slab->shape.capacity;
    push_slot(slab->free_list, static_cast<u8*>(pointer), slab->shape.slot_size);
    --slot_class.in_use;
    if (++slab->free_count == 1)
        push_free(slot_class.free_head, slot_class.free_tail, slab);

    if (slab->free_count == capacity) {
        slot_class.capacity -= capacity;
        unlink_all(slot_class.all_head, slot_class.all_tail, slab);
        unlink_free(slot_class.free_head, slot_class.free_tail, slab);
        OptionalLock hold(blocks_lock_, locking_);
        push_empty(empty_head_, empty_tail_, slab);
        if (--*trailer_of(slab) == 0) {
            if (kept_count_ < kept_limit_)
                ++kept_count_;
            else
                release_block(block_of(slab));
        }
    }
}

u64 SlotAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    // The slab's class and shape stay put while any of its slots is handed out, so they are read
    // without the lock.
    SlabHeader* slab = slab_of(pointer);
    u32 slot_size = slab->shape.slot_size;
    if (ThreadCache* cache = thread_cache()) {
        u32 index = u32(slab->owner - classes_);
        ThreadCache::List& list = cache->lists[index];
        push_slot(list.head, static_cast<u8*>(pointer), slot_size);
        if (++list.count > cache_bound_[index])
            flush(*cache, index, list.count - cache_bound_[index] / 2);
        return slot_size;
    }
    OptionalLock hold(slab->owner->lock, locking_);
    return_slot(slab, pointer);
    return slot_size;
}

u64 SlotAllocator::allocated_size(void* pointer) {
    if (!pointer)
        return 0;
    return slab_of(pointer)->shape.slot_size;
}

u64 SlotAllocator::total_allocated() {
    OptionalLock hold(blocks_lock_, locking_);
    return u64(block_count_) * block_size_;
}

void SlotAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(backing_);
}

} // namespace korvalin
