// The "thread" allocator: a proxy over the default allocator, placed in the static allocator, from
// which all thread bookkeeping (thread records, job batches) allocates on any thread and frees on
// any other. It is thread safe because the default allocator is.
//
// The application makes it during start-up, before the thread registry, and destroys it during
// shutdown, after the last engine thread has ended; thread_allocator may be called only in
// between. Failure: create_thread_allocator returns null when the static allocator has no memory.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

Allocator* create_thread_allocator();
void destroy_thread_allocator();
Allocator& thread_allocator();

} // namespace korvalin
