// Scratch memory for one scope: ScopedTempAllocator serves small needs from a buffer inside
// itself (256 bytes, or 2048 in ScopedTempAllocator2048) and spills what does not fit into the
// calling thread's ThreadTempPool under a mark of its own. Single frees are ignored; everything
// goes when the object goes out of scope. TempPoolAllocator is the spill path on its own: an
// allocator over a pool that opens its mark on first use and releases it when destroyed.
//
// Typical use:
//     ScopedTempAllocator temp(thread_temp_pool());
//     Array<u32> indices(temp);
//
// Ownership: blocks belong to the scope; they stay valid until the allocator is destroyed, and
// the allocator must be destroyed before any scoped allocator opened on the same pool after it
// (scopes nest, as stack objects do). The pool must outlive the allocator.
//
// Threads: not thread safe, and the pool must be the calling thread's own.
//
// Failure: a null pointer when the pool is null or cannot supply a chunk. Sizes are never
// reported: every result's size is 0.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/memory/thread_temp_pool.h"

namespace korvalin {

class TempPoolAllocator final : public Allocator {
public:
    explicit TempPoolAllocator(ThreadTempPool* pool) : Allocator(nullptr), pool_(pool) {}
    ~TempPoolAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void*) override { return 0; }
    u64 allocated_size(void*) override { return 0; }
    bool is_thread_safe() const override { return false; }
    void backing_allocators(Array<Allocator*>& out) override;

    i32 mark() const { return mark_; }

private:
    ThreadTempPool* pool_;
    i32 mark_ = no_temp_mark;
};

template <u32 BufferSize> class BasicScopedTempAllocator final : public Allocator {
public:
    static constexpr u32 buffer_size = BufferSize;

    explicit BasicScopedTempAllocator(ThreadTempPool* pool)
        : Allocator(nullptr), cursor_(buffer_), overflow_(pool) {}

    // Alignment is at least 4. What fits after the cursor comes from the buffer, the rest from
    // the pool; the cursor keeps its alignment step either way.
    AllocResult allocate(u64 size, u32 alignment) override {
        u64 a = alignment < 4 ? 4 : alignment;
        uintptr_t start = reinterpret_cast<uintptr_t>(buffer_);
        uintptr_t aligned = align_up(reinterpret_cast<uintptr_t>(cursor_), a);
        u64 offset = aligned - start;
        cursor_ = buffer_ + (offset < BufferSize ? offset : BufferSize);
        if (offset <= BufferSize && size <= BufferSize - offset) {
            cursor_ += size;
            return {buffer_ + offset, 0};
        }
        return overflow_.allocate(size, u32(a));
    }
    u64 deallocate(void*) override { return 0; }
    u64 allocated_size(void*) override { return 0; }
    bool is_thread_safe() const override { return false; }
    void backing_allocators(Array<Allocator*>& out) override { overflow_.backing_allocators(out); }

    // The mark this scope holds on the pool; no_temp_mark while it has not spilled.
    i32 mark() const { return overflow_.mark(); }

private:
    alignas(16) u8 buffer_[BufferSize];
    u8* cursor_;
    TempPoolAllocator overflow_;
};

using ScopedTempAllocator = BasicScopedTempAllocator<256>;
using ScopedTempAllocator2048 = BasicScopedTempAllocator<2048>;

} // namespace korvalin
