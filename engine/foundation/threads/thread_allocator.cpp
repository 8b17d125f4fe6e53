/*
 * Keeps one proxy allocator in a file-local pointer, which creation sets, thread_allocator
 * dereferences without a null test and destruction clears.
 */
#include "foundation/threads/thread_allocator.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

namespace {
ProxyAllocator* global_thread_allocator = nullptr;
} // namespace

Allocator* create_thread_allocator() {
    global_thread_allocator = make_proxy_allocator(static_allocator(), "thread");
    return global_thread_allocator;
}

void destroy_thread_allocator() {
    // The proxy goes back to the allocator that create_thread_allocator passed to
    // make_proxy_allocator.
    delete_object(static_allocator(), global_thread_allocator);
    global_thread_allocator = nullptr;
}

Allocator& thread_allocator() {
    return *global_thread_allocator;
}

} // namespace korvalin
