#include "foundation/memory/page_allocator.h"

#include "foundation/memory/optional_lock.h"
#include "platform/os/virtual_memory.h"

namespace korvalin {

PageAllocator::PageAllocator(const char* name, bool locking)
    : Allocator(name), page_size_(os::virtual_memory_page_size()), locking_(locking),
      lock_(Mutex::default_spin_count) {}

// Regions always start on the granularity, so the alignment asked for is met up to 65,536.
AllocResult PageAllocator::allocate(u64 size, u32) {
    OptionalLock hold(lock_, locking_);
    // A size within a page of the top wraps to 0 here and fails like size 0.
    u64 rounded = u64(page_size_) * ((size + page_size_ - 1) / page_size_);
    void* region = rounded ? os::commit_region(rounded) : nullptr;
    if (!region)
        return {};
    u64 usable = allocated_size(region);
    total_ += usable;
    return {region, usable};
}

u64 PageAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    u64 size = allocated_size(pointer);
    if (size == 0)
        return 0;
    total_ -= size;
    os::release_region(pointer);
    return size;
}

u64 PageAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    return total_;
}

u64 PageAllocator::allocated_size(void* pointer) {
    OptionalLock hold(lock_, locking_);
    return os::region_size(pointer);
}

} // namespace korvalin
