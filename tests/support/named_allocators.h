// How many allocators of a name the memory registry lists: every subsystem object owns a proxy
// named after itself, so the count says how many of them are alive. Main thread, while nothing
// else makes or destroys named allocators.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin::test {

inline u32 allocators_named(const char* name) {
    u32 count = 0;
    for (Allocator* a = memory_globals.registry->head(); a; a = a->next())
        count += a->name() && std::strcmp(a->name(), name) == 0;
    return count;
}

} // namespace korvalin::test
