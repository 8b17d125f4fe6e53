/*
 * Ties a pool mark to an object's lifetime; mark_ alone records whether there is one to release.
 */
#include "foundation/memory/scoped_temp_allocator.h"

#include "foundation/containers/array.h"

namespace korvalin {

TempPoolAllocator::~TempPoolAllocator() {
    // A set mark implies a non-null pool.
    if (mark_ != no_temp_mark)
        pool_->release_mark(mark_);
}

AllocResult TempPoolAllocator::allocate(u64 size, u32 alignment) {
    if (!pool_)
        return {};
    if (mark_ == no_temp_mark) {
        mark_ = pool_->open_mark();
        // A failed open leaves mark_ at no_temp_mark, so the next call tries again.
        if (mark_ == no_temp_mark)
            return {};
    }
    return {pool_->allocate(mark_, size, alignment), 0};
}

void TempPoolAllocator::backing_allocators(Array<Allocator*>& out) {
    if (pool_)
        out.push_back(&pool_->backing());
}

} // namespace korvalin
