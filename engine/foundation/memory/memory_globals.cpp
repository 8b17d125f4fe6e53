#include "foundation/memory/memory_globals.h"

#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "foundation/memory/static_allocator.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/thread_temp_pool.h"

#include <new>

namespace korvalin {

MemoryGlobals memory_globals;

namespace {

// The set's own objects live in a small heap over static storage, so the set needs nothing from
// anywhere before it exists. The buffer holds the whole set about three times over.
constexpr u64 bootstrap_buffer_size = 98192;
alignas(HeapAllocator) unsigned char bootstrap_storage[sizeof(HeapAllocator)];
alignas(16) unsigned char bootstrap_buffer[bootstrap_buffer_size];

constexpr u64 heap_first_region_size = 0x200000;
constexpr u64 static_chunk_size = 0x20000;
// Empty slot blocks held back from the page allocator: a quarter of a megabyte, what a frame's
// worth of short-lived small objects may take and give back again.
constexpr u32 kept_empty_slot_blocks = 4;

// Built in the bootstrap heap; null when it has no room, which leaves that pointer null.
template <class T, class... Args> T* build(Args&&... args) {
    constexpr u32 alignment = alignof(T) > 8 ? u32(alignof(T)) : 8;
    void* memory = memory_globals.bootstrap_heap->allocate(sizeof(T), alignment).pointer;
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T> void unbuild(T*& object) {
    if (object) {
        object->~T();
        memory_globals.bootstrap_heap->deallocate(object);
    }
    object = nullptr;
}

} // namespace

void memory_startup() {
    MemoryGlobals& g = memory_globals;
    g.bootstrap_heap =
        new (bootstrap_storage) HeapAllocator(bootstrap_buffer, bootstrap_buffer_size, true);
    g.registry = build<AllocatorRegistry>();
    g.page_allocator = build<PageAllocator>("page_allocator", true);
    g.system_allocator = build<SystemAllocator>("system_allocator");
    if (g.page_allocator) {
        g.slot_allocator = build<SlotAllocator>("slot_allocator", *g.page_allocator, true,
                                                SlotCaching{true, kept_empty_slot_blocks});
        g.heap_allocator = build<HeapAllocator>("heap_allocator", *g.page_allocator,
                                                heap_first_region_size, true, HeapCaching{true});
        g.static_allocator = build<StaticAllocator>("application_static_allocator",
                                                    *g.page_allocator, static_chunk_size, true);
    }
    if (g.page_allocator && g.heap_allocator && g.slot_allocator)
        g.generic_allocator = build<GenericAllocator>("generic_allocator", *g.page_allocator,
                                                      *g.heap_allocator, *g.slot_allocator, true);
    g.default_allocator = g.generic_allocator;
    if (g.default_allocator)
        init_thread_temp_pools(*g.default_allocator);
}

void memory_shutdown() {
    MemoryGlobals& g = memory_globals;
    release_thread_temp_pools();
    g.default_allocator = nullptr;
    unbuild(g.generic_allocator);
    unbuild(g.static_allocator);
    unbuild(g.heap_allocator);
    unbuild(g.slot_allocator);
    unbuild(g.system_allocator);
    unbuild(g.page_allocator);
    unbuild(g.registry);
    g.bootstrap_heap->~HeapAllocator();
    g.bootstrap_heap = nullptr;
}

Allocator& default_allocator() {
    return *memory_globals.default_allocator;
}
Allocator& static_allocator() {
    return *memory_globals.static_allocator;
}

} // namespace korvalin
