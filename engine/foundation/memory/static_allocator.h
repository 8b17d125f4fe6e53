// StaticAllocator ("application_static_allocator"): an arena for objects that live until the
// process ends (the application object, the console, the "thread" allocator and other
// singletons).
//
// Blocks are cut one after another from chunks taken from the backing allocator; each block is
// preceded by an 8-byte header holding its requested size. A block is never freed or reused on
// its own: deallocate only reports its size. All chunks go back together in release_all, which
// the destructor runs; the backing must outlive the arena.
//
// Threads: built with locking, every operation holds the arena's lock and it reports itself
// thread safe; without, one thread at a time.
//
// Failure: when the backing cannot supply a chunk, or the request cannot be sized without
// overflow, the result is a null pointer with size 0 and the arena is left as it was.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

class StaticAllocator final : public Allocator {
public:
    // No chunk is taken until the first allocation.
    StaticAllocator(const char* name, Allocator& backing, u64 chunk_size, bool locking);
    ~StaticAllocator() override;

    // Gives every chunk back to the backing; every block handed out is gone with them.
    void release_all();

    AllocResult allocate(u64 size, u32 alignment) override;
    // Frees nothing; returns the block's size.
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override { return locking_; }
    // Bytes of the chunks held, as the backing granted them.
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

private:
    Allocator* backing_;
    u64 chunk_size_;
    u8* first_chunk_ = nullptr;
    u8* last_chunk_ = nullptr;
    u8* cursor_ = nullptr;
    // Bytes left in the last chunk after the cursor. Kept in 64 bits: a request of gigabytes
    // must start a chunk of its own, never wrap the test and run past the chunk.
    u64 remaining_ = 0;
    u64 chunk_bytes_ = 0;
    bool locking_;
    Mutex lock_;
};

} // namespace korvalin
