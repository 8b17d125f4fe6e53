/*
 * Hands out record slots whose addresses stay fixed, and takes them back. create uses the head of
 * the free list, or else the next unused slot of the newest block, constructs the record there and
 * appends it to live. release destructs the record and pushes its slot onto that list. is_live
 * judges an address by the same blocks and used_ count.
 */
#include "physics/mover_pool.h"

#include "physics/mover.h"

#include <cstring>
#include <new>

namespace korvalin {

namespace {

// A free record keeps the next free one where its world pointer was. The bytes are copied: read
// through a Mover** they would be a PhysicsWorld* read as another type.
Mover* next_free(Mover* mover) {
    Mover* next;
    std::memcpy(&next, &mover->world, sizeof next);
    return next;
}

void set_next_free(Mover* mover, Mover* next) {
    std::memcpy(&mover->world, &next, sizeof next);
}

} // namespace

Mover* MoverPool::create(const MoverDescription& description) {
    Mover* slot = free_;
    if (slot) {
        free_ = next_free(slot);
    } else {
        // used_ starts at 1024, so the first create adds a block, and so does the 1025th if
        // nothing was freed. When growing fails used_ stays 1024, and the next create tries again.
        if (used_ == block_size) {
            auto* block = static_cast<Mover*>(
                allocator_->allocate(u64(block_size) * sizeof(Mover), alignof(Mover)).pointer);
            u32 count = blocks_.size();
            if (block)
                blocks_.push_back(block);
            if (!block || blocks_.size() == count) {
                allocator_->deallocate(block);
                return nullptr;
            }
            used_ = 0;
        }
        slot = blocks_.back() + used_++;
    }
    Mover* mover = new (slot) Mover(description);
    u32 count = live.size();
    live.push_back(mover);
    if (live.size() == count) {
        release(mover);
        return nullptr;
    }
    return mover;
}

void MoverPool::release(Mover* mover) {
    retire_script_handle(mover->script_handle);
    mover->serial = -1;
    mover->tag = 0;
    mover->~Mover();
    // The link overlays world, so it is written only once the destructor has run.
    set_next_free(mover, free_);
    free_ = mover;
}

void MoverPool::destroy(Mover* mover) {
    for (u32 i = 0; i < live.size(); ++i) {
        if (live[i] == mover) {
            live.erase(&live[i]);
            break;
        }
    }
    release(mover);
}

bool MoverPool::is_live(const void* pointer) const {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    for (u32 b = 0; b < blocks_.size(); ++b) {
        auto first = reinterpret_cast<uintptr_t>(blocks_[b]);
        // Older blocks are full. In the newest only used_ slots were ever constructed: with used_
        // at 3, the fourth slot is refused before its tag is read.
        u32 count = b + 1 == blocks_.size() ? used_ : block_size;
        if (address < first || address >= first + uintptr_t(count) * sizeof(Mover))
            continue;
        return (address - first) % sizeof(Mover) == 0 &&
               static_cast<const Mover*>(pointer)->tag == Mover::script_tag;
    }
    return false;
}

void MoverPool::destroy_all() {
    while (!live.empty())
        destroy(live.back());
    for (Mover* block : blocks_)
        allocator_->deallocate(block);
    blocks_.clear();
    live.set_capacity(0);
    // free_ pointed into the blocks just given back, and a full used_ makes a later create
    // allocate afresh.
    used_ = block_size;
    free_ = nullptr;
}

} // namespace korvalin
