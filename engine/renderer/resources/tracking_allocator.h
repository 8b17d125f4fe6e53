// TrackingAllocator: an unnamed allocator that remembers every block it hands out, so that all of
// them can be given back at once. A resource context records with one: data its commands point to
// (texture pixels, stream contents) lives until the context has been executed and reset.
//
// Owns the blocks it handed out until they are freed or released; the backing allocator must
// outlive it. Threads: none (is_thread_safe is false): only the thread that records the context
// uses it. Failure: the backing's answer; a block that cannot be recorded is given back and the
// allocation fails.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class TrackingAllocator final : public Allocator {
public:
    explicit TrackingAllocator(Allocator& backing)
        : Allocator(nullptr), backing_(&backing), blocks_(backing) {}
    ~TrackingAllocator() override { release_all(); }

    AllocResult allocate(u64 size, u32 alignment) override;
    // The block must have come from this allocator.
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override { return backing_->allocated_size(pointer); }
    bool is_thread_safe() const override { return false; }
    u64 total_allocated() override { return backing_->total_allocated(); }
    void backing_allocators(Array<Allocator*>& out) override { backing_->backing_allocators(out); }

    // Gives every block back; the record keeps its capacity.
    void release_all();
    u32 block_count() const { return blocks_.size(); }

private:
    Allocator* backing_;
    PodArray<void*> blocks_;
};

} // namespace korvalin
