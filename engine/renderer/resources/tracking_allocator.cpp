/*
 * Passes allocations to a backing allocator while keeping a list of the blocks still out, which
 * lets a whole recording's data be freed in one call. The list itself also lives in the backing
 * allocator.
 */
#include "renderer/resources/tracking_allocator.h"

namespace korvalin {

AllocResult TrackingAllocator::allocate(u64 size, u32 alignment) {
    AllocResult block = backing_->allocate(size, alignment);
    if (!block.pointer)
        return block;
    u32 count = blocks_.size();
    blocks_.push_back(block.pointer);
    // An unchanged size is how a failed growth of the list shows.
    if (blocks_.size() == count) {
        // Unrecorded, the block would outlive the recording.
        backing_->deallocate(block.pointer);
        return {};
    }
    return block;
}

u64 TrackingAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    // Searches from the newest block back. The entry must go, or release_all would free the block
    // again.
    for (u32 i = blocks_.size(); i-- > 0;) {
        if (blocks_[i] == pointer) {
            blocks_.erase(&blocks_[i]);
            break;
        }
    }
    return backing_->deallocate(pointer);
}

void TrackingAllocator::release_all() {
    for (void* block : blocks_)
        backing_->deallocate(block);
    // Forgetting the blocks keeps a later call, such as the destructor's, from freeing them twice.
    blocks_.clear();
}

} // namespace korvalin
