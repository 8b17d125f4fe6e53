/*
 * Hands out and takes back handles under one lock; the counter advances only when the stack of
 * returned handles is empty.
 */
#include "renderer/core/state_reflection_writer.h"

#include "foundation/fatal_error.h"

namespace korvalin {

u32 StateReflectionWriter::allocate_handle() {
    ScopedLock hold(lock_);
    if (!free_handles_.empty()) {
        u32 handle = free_handles_.back();
        free_handles_.pop_back();
        return handle;
    }
    return next_handle_++;
}

void StateReflectionWriter::free_handle(u32 handle) {
    ScopedLock hold(lock_);
    u32 count = free_handles_.size();
    // A size that stays the same tells that the push failed.
    free_handles_.push_back(handle);
    if (free_handles_.size() == count)
        show_fatal_error("Out of memory for a world's free render handles");
}

} // namespace korvalin
