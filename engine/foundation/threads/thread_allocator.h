// The "thread" allocator: thread bookkeeping (thread records, job batches) allocates from it on
// any thread and frees on any other, so it is thread safe. It must exist while engine threads do.
#pragma once

#include "foundation/memory/memory_globals.h"

namespace korvalin {

// Stands in until the proxy allocators are built: the default allocator, unnamed and uncounted.
inline Allocator& thread_allocator() { return default_allocator(); }

} // namespace korvalin
