/*
 * Passes requests to malloc and free and keeps a running total that balances because both sides
 * measure a block by its usable size rather than by the size requested.
 */
#include "foundation/memory/system_allocator.h"

#include <cstdlib>
#include <malloc.h>

namespace korvalin {

AllocResult SystemAllocator::allocate(u64 size, u32) {
    void* pointer = std::malloc(size);
    if (!pointer)
        return {};
    u64 usable = malloc_usable_size(pointer);
    total_.fetch_add(usable, std::memory_order_relaxed);
    return {pointer, usable};
}

u64 SystemAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    // Must be read before free, after which the pointer is invalid.
    u64 size = malloc_usable_size(pointer);
    total_.fetch_sub(size, std::memory_order_relaxed);
    std::free(pointer);
    return size;
}

u64 SystemAllocator::allocated_size(void* pointer) {
    return pointer ? malloc_usable_size(pointer) : 0;
}

} // namespace korvalin
