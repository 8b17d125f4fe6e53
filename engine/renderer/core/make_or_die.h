// make_or_die: make_object for the parts the renderer cannot run without (managers, worlds and
// their writers, resource-set entries). A failed allocation ends the process through the fatal
// path with what_for in its message, rather than handing back a null that every caller would
// have to carry. Any thread; the allocator's own rules hold.
#pragma once

#include "foundation/fatal_error.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

template <class T> T* make_or_die(const char* what_for, Allocator& allocator, auto&&... args) {
    T* object = make_object<T>(allocator, static_cast<decltype(args)&&>(args)...);
    if (!object)
        show_fatal_error("Out of memory for %s", what_for);
    return object;
}

} // namespace korvalin
