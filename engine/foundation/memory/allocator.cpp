#include "foundation/memory/allocator.h"

#include "foundation/memory/memory_globals.h"

namespace korvalin {

Allocator::Allocator(const char* name) : name_(name) {
    if (name_ && memory_globals.registry)
        memory_globals.registry->add(this);
}

// The test is on the registry existing now, not on whether this allocator was registered: an
// allocator that outlives the registry must not touch it.
Allocator::~Allocator() {
    if (name_ && memory_globals.registry)
        memory_globals.registry->remove(this);
}

void Allocator::backing_allocators(Array<Allocator*>&) {}

void AllocatorRegistry::add(Allocator* allocator) {
    ScopedLock hold(lock_);
    allocator->next_ = head_;
    if (head_)
        head_->prev_ = allocator;
    head_ = allocator;
}

void AllocatorRegistry::remove(Allocator* allocator) {
    ScopedLock hold(lock_);
    if (allocator->prev_)
        allocator->prev_->next_ = allocator->next_;
    else if (head_ == allocator) // an allocator built before the registry was never linked
        head_ = allocator->next_;
    if (allocator->next_)
        allocator->next_->prev_ = allocator->prev_;
    allocator->next_ = nullptr;
    allocator->prev_ = nullptr;
}

} // namespace korvalin
