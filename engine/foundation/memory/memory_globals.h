// The process-wide allocator set: built once by memory_startup on the main thread before any other
// engine code allocates, torn down by memory_shutdown after every engine thread has been joined.
//
// Every pointer is null before start-up and after teardown. The accessors may be called from any
// thread while the set exists; they do not check that it does.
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
