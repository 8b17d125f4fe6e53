/*
 * Builds one process-wide proxy allocator in static storage and routes the decoder's allocations
 * and frees through it.
 */
#include "render_objects/bink_allocator.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"

#include <new>

namespace korvalin {

namespace {

// Static storage allows the allocator to be made again after a shutdown.
alignas(ProxyAllocator) unsigned char storage[sizeof(ProxyAllocator)];
ProxyAllocator* bink_internal = nullptr;

} // namespace

void init_bink_allocator() {
    if (!bink_internal)
        bink_internal = new (storage) ProxyAllocator("bink_internal", default_allocator());
}

void shutdown_bink_allocator() {
    if (bink_internal) {
        bink_internal->~ProxyAllocator();
        bink_internal = nullptr;
    }
}

Allocator* bink_internal_allocator() {
    return bink_internal;
}

void* bink_allocate(u32 size) {
    return bink_internal ? bink_internal->allocate(size, 16).pointer : nullptr;
}

void bink_free(void* pointer) {
    // A block still held at shutdown can't be returned here afterwards: the call does nothing.
    if (bink_internal && pointer)
        bink_internal->deallocate(pointer);
}

} // namespace korvalin
