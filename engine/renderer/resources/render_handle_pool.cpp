/*
 * Hands out slots from a free list, then from a counter, and packs each with its kind into a
 * handle; the lock covers only the slot bookkeeping.
 */
#include "renderer/resources/render_handle_pool.h"

#include "foundation/fatal_error.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

u32 RenderHandlePool::allocate(u32 kind) {
    u32 slot;
    {
        ScopedLock hold(lock_);
        if (!free_slots_.empty()) {
            slot = free_slots_.back();
            free_slots_.pop_back();
        } else {
            slot = next_slot_++;
        }
    }
    if (slot > render_handle_slot_mask)
        show_fatal_error("More than %u GPU resources at once", render_handle_slot_mask + 1);
    return (kind << render_handle_kind_shift) | slot;
}

void RenderHandlePool::free(u32 slot) {
    ScopedLock hold(lock_);
    // The mask lets a caller pass the whole handle.
    free_slots_.push_back(slot & render_handle_slot_mask);
}

u32 RenderHandlePool::in_use() {
    ScopedLock hold(lock_);
    // With 5 slots ever taken and 2 free, 3 are in use.
    return next_slot_ - free_slots_.size();
}

} // namespace korvalin
