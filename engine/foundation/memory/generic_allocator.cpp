#include "foundation/memory/generic_allocator.h"

#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/optional_lock.h"
#include "foundation/memory/page_allocator.h"

namespace korvalin {

GenericAllocator::GenericAllocator(const char* name, PageAllocator& page, HeapAllocator& heap,
                                   Allocator& slot, bool locking)
    : Allocator(name), page_(&page),
      page_part_("generic_page", page, locking && !page.is_thread_safe()), heap_(&heap),
      heap_part_("generic_heap", heap, locking && !heap.is_thread_safe()),
      slot_part_("generic_slot", slot, locking && !slot.is_thread_safe()), page_blocks_(heap),
      locking_(locking), lock_(Mutex::default_spin_count) {}

// Pages take a request only when rounding it up to whole pages wastes less than a tenth of it;
// from ten pages on every request qualifies.
Allocator& GenericAllocator::part_for_size(u64 size) {
    if (size < slot_limit)
        return slot_part_;
    u64 page_size = page_->page_size();
    u64 waste = (page_size - size % page_size) % page_size;
    if (waste < size / 10)
        return page_part_;
    return heap_part_;
}

Allocator& GenericAllocator::owner_of(void* pointer) {
    if (heap_->contains(pointer))
        return heap_part_;
    if (!page_blocks_.empty() && page_blocks_.find(pointer) != hash_no_entry)
        return page_part_;
    return slot_part_;
}

AllocResult GenericAllocator::allocate(u64 size, u32 alignment) {
    OptionalLock hold(lock_, locking_);
    Allocator& part = part_for_size(size);
    AllocResult result = part.allocate(size, alignment);
    if (!result.pointer)
        return {};
    if (&part == &page_part_ && page_blocks_.get_or_insert(result.pointer) == hash_no_entry) {
        page_part_.deallocate(result.pointer);
        return {};
    }
    total_ += result.size;
    return result;
}

u64 GenericAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    Allocator& part = owner_of(pointer);
    u64 size = part.deallocate(pointer);
    total_ -= size;
    if (&part == &page_part_)
        page_blocks_.erase(pointer);
    return size;
}

u64 GenericAllocator::allocated_size(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    return owner_of(pointer).allocated_size(pointer);
}

u64 GenericAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    return total_;
}

void GenericAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(&slot_part_);
    out.push_back(&heap_part_);
    out.push_back(&page_part_);
}

} // namespace korvalin
