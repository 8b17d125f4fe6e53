#include "foundation/memory/generic_allocator.h"

#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/optional_lock.h"
#include "foundation/memory/page_allocator.h"

namespace korvalin {

// Only the owning thread writes its record; other threads read total and held.bytes (under the
// records lock), and the destructor and the thread's exit give the held blocks back.
struct GenericAllocator::ThreadRecord {
    std::atomic<i64> total;
    HeldPages held;
};

namespace {

constexpr u32 no_block = ~0u;

// The held block that serves a request: the smallest of at least its size and at most twice it,
// on the alignment asked for, and of those the last freed (its pages are the likeliest to be
// still in the caches); no_block when none will do.
template <class Held> u32 fitting_block(const Held& held, u64 size, u32 alignment) {
    u32 best = no_block;
    for (u32 i = 0; i < held.count; ++i) {
        const AllocResult& block = held.blocks[i];
        if (block.size >= size && block.size / 2 <= size &&
            reinterpret_cast<uintptr_t>(block.pointer) % (alignment ? alignment : 1) == 0 &&
            (best == no_block || block.size <= held.blocks[best].size))
            best = i;
    }
    return best;
}

// Takes the block at index out, keeping the others oldest first.
template <class Held> AllocResult take_block(Held& held, u32 index) {
    AllocResult block = held.blocks[index];
    for (u32 i = index + 1; i < held.count; ++i)
        held.blocks[i - 1] = held.blocks[i];
    --held.count;
    held.bytes.store(held.bytes.load(std::memory_order_relaxed) - block.size,
                     std::memory_order_relaxed);
    return block;
}

} // namespace

GenericAllocator::GenericAllocator(const char* name, PageAllocator& page, HeapAllocator& heap,
                                   Allocator& slot, bool locking)
    : Allocator(name), page_(&page),
      page_part_("generic_page", page, locking && !page.is_thread_safe()), heap_(&heap),
      heap_part_("generic_heap", heap, locking && !heap.is_thread_safe()),
      slot_part_("generic_slot", slot, locking && !slot.is_thread_safe()),
      slot_path_(locking && !slot.is_thread_safe() ? static_cast<Allocator*>(&slot_part_) : &slot),
      page_blocks_(make_page_blocks(heap, std::make_index_sequence<page_block_maps>())),
      page_size_(page.page_size()), locking_(locking) {
    static_assert(sizeof(ThreadRecord) <= per_thread_record_bytes);
    if (locking_)
        thread_records_.emplace(this, exiting_thread);
}

template <size_t... Index>
std::array<GenericAllocator::PageBlocks, GenericAllocator::page_block_maps>
GenericAllocator::make_page_blocks(Allocator& storage, std::index_sequence<Index...>) {
    return {{((void)Index, PageBlocks(storage))...}};
}

GenericAllocator::~GenericAllocator() {
    if (thread_records_) {
        // Threads still running keep their records until they exit, but no longer reach this
        // allocator from them: their held blocks go back now.
        thread_records_->for_each(
            [this](void* record) { release_held(static_cast<ThreadRecord*>(record)->held); });
        thread_records_->detach();
    }
    release_held(shared_held_);
}

GenericAllocator::ThreadRecord* GenericAllocator::thread_record() {
    return thread_records_ ? static_cast<ThreadRecord*>(thread_records_->record()) : nullptr;
}

void GenericAllocator::count(i64 bytes) {
    if (!locking_) {
        total_ += u64(bytes);
        return;
    }
    if (ThreadRecord* record = thread_record()) {
        std::atomic<i64>& total = record->total;
        total.store(total.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    } else {
        exited_total_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

void GenericAllocator::exiting_thread(void* self, void* record) {
    auto& generic = *static_cast<GenericAllocator*>(self);
    auto& own = *static_cast<ThreadRecord*>(record);
    generic.exited_total_.fetch_add(own.total.load(), std::memory_order_relaxed);
    generic.release_held(own.held);
}

void GenericAllocator::release_held(HeldPages& held) {
    while (held.count != 0)
        page_part_.deallocate(take_block(held, held.count - 1).pointer);
}

u32 GenericAllocator::hold_pages(HeldPages& held, AllocResult block,
                                 AllocResult (&given_back)[kept_page_blocks + 1]) {
    if (block.size > kept_page_bytes) {
        given_back[0] = block;
        return 1;
    }
    u32 count = 0;
    while (held.count == kept_page_blocks ||
           held.bytes.load(std::memory_order_relaxed) + block.size > kept_page_bytes)
        given_back[count++] = take_block(held, 0);
    held.blocks[held.count++] = block;
    held.bytes.store(held.bytes.load(std::memory_order_relaxed) + block.size,
                     std::memory_order_relaxed);
    return count;
}

// Pages take a request only when rounding it up to whole pages wastes less than a tenth of it;
// from ten pages on every request qualifies.
Allocator& GenericAllocator::part_for_size(u64 size) {
    if (size < slot_limit)
        return *slot_path_;
    u64 page_size = page_->page_size();
    u64 waste = (page_size - size % page_size) % page_size;
    if (waste < size / 10)
        return page_part_;
    return heap_part_;
}

// Blocks lie at least a page apart, so the page number, mixed, spreads them over the maps.
GenericAllocator::PageBlocks& GenericAllocator::page_blocks_of(const void* pointer) {
    u64 page = reinterpret_cast<uintptr_t>(pointer) / page_size_;
    return page_blocks_[(page * 0x9E3779B97F4A7C15ull) >> 60];
}

// Pages start on a page boundary: any other pointer the heap does not hold is a slot without
// a look at the maps (or their locks).
Allocator& GenericAllocator::owner_of(void* pointer) {
    if (heap_->contains(pointer))
        return heap_part_;
    if (reinterpret_cast<uintptr_t>(pointer) % page_size_ == 0) {
        PageBlocks& blocks = page_blocks_of(pointer);
        OptionalLock hold(blocks.lock, locking_);
        if (blocks.sizes.get(pointer))
            return page_part_;
    }
    return slot_part_;
}

// The page part maps outside any lock: nobody else knows the block until it is in its map.
AllocResult GenericAllocator::allocate_pages(u64 size, u32 alignment) {
    AllocResult result = {};
    ThreadRecord* record = thread_record();
    if (record) {
        u32 index = fitting_block(record->held, size, alignment);
        if (index != no_block)
            result = take_block(record->held, index);
    } else {
        OptionalLock hold(lock_, locking_);
        u32 index = fitting_block(shared_held_, size, alignment);
        if (index != no_block)
            result = take_block(shared_held_, index);
    }
    if (!result.pointer)
        result = page_part_.allocate(size, alignment);
    if (!result.pointer)
        return {};
    PageBlocks& blocks = page_blocks_of(result.pointer);
    bool entered;
    {
        OptionalLock hold(blocks.lock, locking_);
        entered = blocks.sizes.set(result.pointer, result.size);
    }
    if (!entered) {
        page_part_.deallocate(result.pointer);
        return {};
    }
    return result;
}

// Sets freed when the pointer was a page block, which then leaves its map for the hold; the page
// part unmaps outside any lock, once nobody else can know the block.
u64 GenericAllocator::deallocate_pages(void* pointer, bool& freed) {
    AllocResult block = {pointer, 0};
    {
        PageBlocks& blocks = page_blocks_of(pointer);
        OptionalLock hold(blocks.lock, locking_);
        u64* size = blocks.sizes.get(pointer);
        if (!size)
            return 0;
        block.size = *size;
        blocks.sizes.erase(pointer);
    }
    freed = true;
    AllocResult given_back[kept_page_blocks + 1];
    u32 given_back_count;
    if (ThreadRecord* record = thread_record()) {
        given_back_count = hold_pages(record->held, block, given_back);
    } else {
        OptionalLock hold(lock_, locking_);
        given_back_count = hold_pages(shared_held_, block, given_back);
    }
    for (u32 i = 0; i < given_back_count; ++i)
        page_part_.deallocate(given_back[i].pointer);
    return block.size;
}

AllocResult GenericAllocator::allocate(u64 size, u32 alignment) {
    // The slot allocator would serve 0 bytes; the proxy in front of it never does.
    if (size == 0)
        return {};
    Allocator& part = part_for_size(size);
    AllocResult result =
        &part == &page_part_ ? allocate_pages(size, alignment) : part.allocate(size, alignment);
    if (!result.pointer)
        return {};
    count(i64(result.size));
    return result;
}

u64 GenericAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    u64 size = 0;
    bool freed = false;
    if (heap_->contains(pointer)) {
        size = heap_part_.deallocate(pointer);
        freed = true;
    } else if (reinterpret_cast<uintptr_t>(pointer) % page_size_ == 0) {
        size = deallocate_pages(pointer, freed);
    }
    if (!freed)
        size = slot_path_->deallocate(pointer);
    count(-i64(size));
    return size;
}

u64 GenericAllocator::allocated_size(void* pointer) {
    if (!pointer)
        return 0;
    return owner_of(pointer).allocated_size(pointer);
}

u64 GenericAllocator::total_allocated() {
    if (!locking_)
        return total_;
    i64 total = exited_total_.load(std::memory_order_relaxed);
    thread_records_->for_each([&total](void* record) {
        total += static_cast<ThreadRecord*>(record)->total.load(std::memory_order_relaxed);
    });
    return u64(total);
}

u64 GenericAllocator::held_page_bytes() {
    u64 bytes = 0;
    if (thread_records_) {
        thread_records_->for_each([&bytes](void* record) {
            bytes += static_cast<ThreadRecord*>(record)->held.bytes.load(std::memory_order_relaxed);
        });
    }
    OptionalLock hold(lock_, locking_);
    return bytes + shared_held_.bytes.load(std::memory_order_relaxed);
}

void GenericAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(&slot_part_);
    out.push_back(&heap_part_);
    out.push_back(&page_part_);
}

} // namespace korvalin
