// ProxyAllocator: a named allocator of its own for one subsystem object, owning no memory; every
// request goes to a backing allocator.
//
// The owner constructs it over a backing that outlives it; its memory must all be back before it
// is destroyed. It locks its own Mutex around allocate and deallocate only when the backing is
// not thread safe (asked once, at construction). Failure is the backing's: a null pointer.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

// Stands in until proxy allocators are built: the forwarding and lock rule, without accounting.
class ProxyAllocator final : public Allocator {
public:
    ProxyAllocator(const char* name, Allocator& backing)
        : Allocator(name), backing_(&backing), locking_(!backing.is_thread_safe()) {}

    AllocResult allocate(u64 size, u32 alignment) override {
        if (size == 0)
            return {};
        if (!locking_)
            return backing_->allocate(size, alignment);
        ScopedLock hold(lock_);
        return backing_->allocate(size, alignment);
    }
    u64 deallocate(void* pointer) override {
        if (!pointer)
            return 0;
        if (!locking_)
            return backing_->deallocate(pointer);
        ScopedLock hold(lock_);
        return backing_->deallocate(pointer);
    }
    u64 allocated_size(void* pointer) override { return backing_->allocated_size(pointer); }
    bool is_thread_safe() const override { return backing_->is_thread_safe(); }
    u64 total_allocated() override { return backing_->total_allocated(); }
    void backing_allocators(Array<Allocator*>& out) override { backing_->backing_allocators(out); }

private:
    Allocator* backing_;
    bool locking_;
    Mutex lock_;
};

} // namespace korvalin
