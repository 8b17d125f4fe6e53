/*
 * Forwards requests to a backing allocator, under the proxy's own lock when locking was chosen at
 * construction. That lock orders only the calls made through the same proxy. The counting variant
 * adds the size the backing returns and subtracts the size it reports freed, so its total follows
 * usable sizes, not requested ones.
 */
#include "foundation/memory/proxy_allocator.h"

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/optional_lock.h"

namespace korvalin {

ProxyAllocator::ProxyAllocator(const char* name, Allocator& backing)
    : ProxyAllocator(name, backing, !backing.is_thread_safe()) {}

ProxyAllocator::ProxyAllocator(const char* name, Allocator& backing, bool locking)
    : Allocator(name), backing_(&backing), locking_(locking), lock_(Mutex::default_spin_count) {}

AllocResult ProxyAllocator::allocate(u64 size, u32 alignment) {
    if (size == 0)
        return {};
    OptionalLock hold(lock_, locking_);
    return backing_->allocate(size, alignment);
}

u64 ProxyAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    return backing_->deallocate(pointer);
}

CountingProxyAllocator::CountingProxyAllocator(const char* name, Allocator& backing,
                                               u32 min_alignment, bool locking)
    : Allocator(name), backing_(&backing), min_alignment_(min_alignment), locking_(locking),
      lock_(Mutex::default_spin_count) {}

AllocResult CountingProxyAllocator::allocate(u64 size, u32 alignment) {
    if (size == 0)
        return {};
    OptionalLock hold(lock_, locking_);
    // With a minimum of 16, a request aligned to 4 is passed on as 16, while 64 stays 64.
    AllocResult result =
        backing_->allocate(size, alignment < min_alignment_ ? min_alignment_ : alignment);
    outstanding_ += result.size;
    return result;
}

u64 CountingProxyAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    u64 size = backing_->deallocate(pointer);
    // Blocks must come back through the proxy that counted them; a foreign block would pull this
    // unsigned total too low or wrap it.
    outstanding_ -= size;
    return size;
}

u64 CountingProxyAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    return outstanding_;
}

void CountingProxyAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(backing_);
}

ProxyAllocator* make_proxy_allocator(Allocator& place, const char* name) {
    // Only the proxy object lives in place; its requests go to the default allocator, which must
    // already exist.
    return make_object<ProxyAllocator>(place, name, default_allocator());
}

} // namespace korvalin
