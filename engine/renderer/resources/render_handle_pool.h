// RenderHandlePool: the slots behind every GPU resource handle of one render device. One pool
// serves every resource kind, so a slot is unique across kinds; a handle is (kind << 24) | slot.
// Freed slots come back last-freed-first, which keeps the back end's per-kind tables dense.
//
// Owned by its device. Threads: any; every resource context of the device draws from it, under
// the pool's own lock. Failure: a freed slot the pool has no memory to keep is dropped (the pool
// only grows past it); slots beyond 24 bits end the process, as handles would collide.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

class RenderHandlePool {
public:
    explicit RenderHandlePool(Allocator& allocator)
        : lock_(Mutex::default_spin_count), free_slots_(allocator) {}

    // The last freed slot, else the next one never used, as a handle of that kind.
    u32 allocate(u32 kind);
    // The slot becomes free for the next allocate.
    void free(u32 slot);
    // Slots handed out and not freed: what the device's resources hold now.
    u32 in_use();

private:
    Mutex lock_;
    PodArray<u32> free_slots_;
    u32 next_slot_ = 0;
};

} // namespace korvalin
