#include "foundation/memory/memory_globals.h"

#include "foundation/memory/system_allocator.h"

#include <new>

namespace korvalin {

MemoryGlobals memory_globals;

// Stands in until the allocator set is built: the registry and one system allocator that serves as
// both the default and the static allocator.
namespace {
alignas(AllocatorRegistry) unsigned char registry_storage[sizeof(AllocatorRegistry)];
alignas(SystemAllocator) unsigned char system_storage[sizeof(SystemAllocator)];
} // namespace

void memory_startup() {
    memory_globals.registry = new (registry_storage) AllocatorRegistry();
    memory_globals.system_allocator = new (system_storage) SystemAllocator("system_allocator");
    memory_globals.default_allocator = memory_globals.system_allocator;
}

void memory_shutdown() {
    memory_globals.default_allocator = nullptr;
    memory_globals.system_allocator->~SystemAllocator();
    memory_globals.system_allocator = nullptr;
    memory_globals.registry->~AllocatorRegistry();
    memory_globals.registry = nullptr;
}

Allocator& default_allocator() { return *memory_globals.default_allocator; }
Allocator& static_allocator() { return *memory_globals.default_allocator; }

} // namespace korvalin
