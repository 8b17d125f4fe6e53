// ProxyAllocator: a named allocator with no memory and no count of its own that passes every
// request on to a backing allocator. Every subsystem object owns one, named after itself, so that
// the registry shows its share of memory. CountingProxyAllocator: a variant that counts the bytes
// outstanding through it and raises every request to a minimum alignment.
//
// Ownership: a proxy owns nothing; blocks belong to the backing, which must outlive the proxy.
//
// Threads: a proxy over a thread-safe backing takes no lock and is as thread safe as the backing;
// over one that is not, it serialises allocate and deallocate on its own lock. The queries are
// passed on without the lock. A counting proxy built with locking serialises allocation, freeing
// and its count and reports itself thread safe; built without, one thread at a time.
//
// Failure: size 0 gives a null pointer with size 0 without reaching the backing; otherwise the
// backing's answer, unchanged.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

class ProxyAllocator : public Allocator {
public:
    // Locks when the backing is not thread safe, as it says at construction.
    ProxyAllocator(const char* name, Allocator& backing);
    ProxyAllocator(const char* name, Allocator& backing, bool locking);

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override { return backing_->allocated_size(pointer); }
    bool is_thread_safe() const override { return backing_->is_thread_safe(); }
    u64 total_allocated() override { return backing_->total_allocated(); }
    // What the backing draws from, not the backing itself: a proxy is a name, not a layer.
    void backing_allocators(Array<Allocator*>& out) override { backing_->backing_allocators(out); }

    Allocator& backing() const { return *backing_; }
    bool locking() const { return locking_; }

private:
    Allocator* backing_;
    bool locking_;
    Mutex lock_;
};

class CountingProxyAllocator final : public Allocator {
public:
    CountingProxyAllocator(const char* name, Allocator& backing, u32 min_alignment, bool locking);

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override { return backing_->allocated_size(pointer); }
    bool is_thread_safe() const override { return locking_; }
    // Bytes handed out through this proxy and not yet given back, as the backing sized them.
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

private:
    Allocator* backing_;
    u32 min_alignment_;
    u64 outstanding_ = 0;
    bool locking_;
    Mutex lock_;
};

// A proxy named name over the default allocator, placed in memory from place; null when place has
// no memory. Give it back with delete_object on the same allocator.
ProxyAllocator* make_proxy_allocator(Allocator& place, const char* name);

} // namespace korvalin
