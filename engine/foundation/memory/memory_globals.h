// The process-wide allocator set: built once by memory_startup on the main thread before any other
// engine code allocates, torn down by memory_shutdown after every engine thread has been joined.
// Start-up builds a bootstrap heap over static storage, the registry in it, then the page,
// system, slot, heap, static ("application_static_allocator") and generic allocators; the generic
// allocator becomes the default allocator. Teardown frees every thread's temporary pool, then
// destroys the set in the reverse order; blocks never given back are not reported.
//
// Every pointer is null before start-up and after teardown, and one whose object could not be
// built stays null. The accessors may be called from any thread while the set exists; they do not
// check that it does.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

class HeapAllocator;
class PageAllocator;
class SlotAllocator;
class StaticAllocator;
class GenericAllocator;
class SystemAllocator;

struct MemoryGlobals {
    HeapAllocator* bootstrap_heap = nullptr;
    AllocatorRegistry* registry = nullptr;
    PageAllocator* page_allocator = nullptr;
    SystemAllocator* system_allocator = nullptr;
    SlotAllocator* slot_allocator = nullptr;
    HeapAllocator* heap_allocator = nullptr;
    StaticAllocator* static_allocator = nullptr;
    GenericAllocator* generic_allocator = nullptr;
    Allocator* default_allocator = nullptr;
};

extern MemoryGlobals memory_globals;

void memory_startup();
void memory_shutdown();

Allocator& default_allocator();
Allocator& static_allocator();

} // namespace korvalin
