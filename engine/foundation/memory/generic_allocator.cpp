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
      slot_part_("generic_slot", slot, locking && !slot.is_thread_safe()),
      slot_path_(locking && !slot.is_thread_safe() ? static_cast<Allocator*>(&slot_part_) : &slot),
      page_blocks_(heap), page_size_(page.page_size()), locking_(locking),
      lock_(Mutex::default_spin_count) {
    if (locking_)
        thread_totals_.emplace(this, fold_exiting_thread);
}

GenericAllocator::~GenericAllocator() {
    if (thread_totals_)
        thread_totals_->detach();
    for (u32 i = 0; i < kept_count_; ++i)
        page_part_.deallocate(kept_[i].pointer);
}

using ThreadTotal = std::atomic<i64>;

void GenericAllocator::count(i64 bytes) {
    if (!locking_) {
        total_ += u64(bytes);
        return;
    }
    // Only the owning thread writes its count; the reader sums them under the records lock.
    if (void* record = thread_totals_->record()) {
        ThreadTotal& total = *static_cast<ThreadTotal*>(record);
        total.store(total.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    } else {
        exited_total_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

void GenericAllocator::fold_exiting_thread(void* self, void* record) {
    auto& generic = *static_cast<GenericAllocator*>(self);
    generic.exited_total_.fetch_add(static_cast<ThreadTotal*>(record)->load(),
                                    std::memory_order_relaxed);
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

bool GenericAllocator::is_page_block(void* pointer) {
    return !page_blocks_.empty() && page_blocks_.find(pointer) != hash_no_entry;
}

AllocResult GenericAllocator::take_kept_pages(u64 size, u32 alignment) {
    for (u32 i = 0; i < kept_count_; ++i) {
        AllocResult kept = kept_[i];
        if (kept.size >= size && kept.size / 2 <= size &&
            reinterpret_cast<uintptr_t>(kept.pointer) % (alignment ? alignment : 1) == 0) {
            kept_[i] = kept_[--kept_count_];
            kept_bytes_ -= kept.size;
            return kept;
        }
    }
    return {};
}

void* GenericAllocator::keep_pages(void* pointer, u64 size) {
    if (kept_count_ == kept_page_blocks || kept_bytes_ + size > kept_page_bytes)
        return pointer;
    kept_[kept_count_++] = {pointer, size};
    kept_bytes_ += size;
    return nullptr;
}

// Pages start on a page boundary: any other pointer the heap does not hold is a slot without
// a look at the set (or its lock).
Allocator& GenericAllocator::owner_of(void* pointer) {
    if (heap_->contains(pointer))
        return heap_part_;
    if (reinterpret_cast<uintptr_t>(pointer) % page_size_ == 0) {
        OptionalLock hold(lock_, locking_);
        if (is_page_block(pointer))
            return page_part_;
    }
    return slot_part_;
}

AllocResult GenericAllocator::allocate(u64 size, u32 alignment) {
    // The slot allocator would serve 0 bytes; the proxy in front of it never does.
    if (size == 0)
        return {};
    Allocator& part = part_for_size(size);
    AllocResult result;
    if (&part == &page_part_) {
        // The page part maps and unmaps outside the lock: nobody else knows the block until it
        // is in the set, nor once it has left it.
        {
            OptionalLock hold(lock_, locking_);
            result = take_kept_pages(size, alignment);
        }
        if (!result.pointer)
            result = part.allocate(size, alignment);
        if (!result.pointer)
            return {};
        bool entered;
        {
            OptionalLock hold(lock_, locking_);
            entered = page_blocks_.get_or_insert(result.pointer) != hash_no_entry;
        }
        if (!entered) {
            page_part_.deallocate(result.pointer);
            return {};
        }
    } else {
        result = part.allocate(size, alignment);
        if (!result.pointer)
            return {};
    }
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
        void* unmapped = nullptr;
        {
            OptionalLock hold(lock_, locking_);
            if (is_page_block(pointer)) {
                size = page_part_.allocated_size(pointer);
                page_blocks_.erase(pointer);
                unmapped = keep_pages(pointer, size);
                freed = true;
            }
        }
        if (unmapped)
            page_part_.deallocate(unmapped);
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
    thread_totals_->for_each([&total](void* record) {
        total += static_cast<ThreadTotal*>(record)->load(std::memory_order_relaxed);
    });
    return u64(total);
}

u64 GenericAllocator::held_page_bytes() {
    OptionalLock hold(lock_, locking_);
    return kept_bytes_;
}

void GenericAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(&slot_part_);
    out.push_back(&heap_part_);
    out.push_back(&page_part_);
}

} // namespace korvalin
