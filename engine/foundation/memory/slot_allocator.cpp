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

} // namespace

SlotAllocator::SlotAllocator(const char* name, Allocator& backing, bool locking)
    : Allocator(name), backing_(&backing), locking_(locking), lock_(Mutex::default_spin_count) {
    OptionalLock hold(lock_, locking_);
    AllocResult probe = backing_->allocate(block_size_, 4);
    if (probe.pointer) {
        if (probe.size > block_size_)
            block_size_ = u32((probe.size + slab_size_ - 1) / slab_size_ * slab_size_);
        backing_->deallocate(probe.pointer);
    }
    for (u32 size : slot_sizes)
        classes_[class_count_++].slot_size = size;
    u32 first = 0;
    for (u32 quad = 0; quad <= max_slot_size / 4; ++quad) {
        while (classes_[first].slot_size < quad * 4)
            ++first;
        first_class_for_quad_[quad] = u8(first);
    }
}

SlotAllocator::~SlotAllocator() {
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

SlabHeader* SlotAllocator::slab_of(void* pointer) const {
    u64 address = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<SlabHeader*>(address + (slab_size_ - address % slab_size_) -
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

bool SlotAllocator::give_slab(SlotClass& slot_class) {
    if (!empty_head_) {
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
    SlabHeader* slab = empty_head_;
    unlink_empty(empty_head_, empty_tail_, slab);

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
    ++*trailer_of(slab);
    return true;
}

void SlotAllocator::release_block(u8* block) {
    for (u32 offset = 0; offset < block_size_; offset += slab_size_)
        unlink_empty(empty_head_, empty_tail_, slab_of(block + offset));
    --block_count_;
    ASAN_UNPOISON_MEMORY_REGION(block, block_size_);
    backing_->deallocate(block);
}

AllocResult SlotAllocator::allocate(u64 size, u32 alignment) {
    if (size > max_slot_size)
        return {};
    if (alignment == 0)
        alignment = 1;
    // The first class at least as large whose slot size the alignment divides; the mask stands in
    // for the remainder when the alignment is a power of two.
    u32 mask = (alignment & (alignment - 1)) == 0 ? alignment - 1 : 0;
    i32 index = first_class_for_quad_[(size + 3) / 4];
    while (index < class_count_ &&
           (mask ? classes_[index].slot_size & mask : classes_[index].slot_size % alignment) != 0)
        ++index;
    if (index == class_count_)
        return {};
    OptionalLock hold(lock_, locking_);
    SlotClass* slot_class = &classes_[index];
    if (!slot_class->free_head && !give_slab(*slot_class))
        return {};

    SlabHeader* slab = slot_class->free_head;
    ++slot_class->in_use;
    if (--slab->free_count == 0)
        unlink_free(slot_class->free_head, slot_class->free_tail, slab);
    u8* slot = slab->free_list;
    ASAN_UNPOISON_MEMORY_REGION(slot ? slot : slab->next_fresh, slot_class->slot_size);
    if (slot) {
        slab->free_list = read_link(slot);
    } else {
        slot = slab->next_fresh;
        slab->next_fresh += slot_class->slot_size;
    }
    return {slot, slot_class->slot_size};
}

u64 SlotAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    SlabHeader* slab = slab_of(pointer);
    SlotClass& slot_class = *slab->owner;
    u32 slot_size = slab->shape.slot_size;
    u32 capacity = slab->shape.capacity;

    write_link(static_cast<u8*>(pointer), slab->free_list);
    ASAN_POISON_MEMORY_REGION(pointer, slot_size);
    slab->free_list = static_cast<u8*>(pointer);
    --slot_class.in_use;
    if (++slab->free_count == 1)
        push_free(slot_class.free_head, slot_class.free_tail, slab);

    if (slab->free_count == capacity) {
        slot_class.capacity -= capacity;
        unlink_all(slot_class.all_head, slot_class.all_tail, slab);
        unlink_free(slot_class.free_head, slot_class.free_tail, slab);
        push_empty(empty_head_, empty_tail_, slab);
        if (--*trailer_of(slab) == 0)
            release_block(block_of(slab));
    }
    return slot_size;
}

u64 SlotAllocator::allocated_size(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    return slab_of(pointer)->shape.slot_size;
}

u64 SlotAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    return u64(block_count_) * block_size_;
}

void SlotAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(backing_);
}

} // namespace korvalin
