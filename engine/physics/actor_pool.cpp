/*
 * Hands out actor records from fixed blocks: the free list is used first, then the next unused
 * slot of the newest block, then a new block. The tag separates live records from freed ones for
 * is_live and destroy_all.
 */
#include "physics/actor_pool.h"

#include "physics/shape_flag_source.h"

#include <new>

namespace korvalin {

bool ActorPool::add_block() {
    auto* block = static_cast<Actor*>(
        allocator_->allocate(u64(block_size) * sizeof(Actor), alignof(Actor)).pointer);
    if (!block)
        return false;
    u32 count = blocks_.size();
    blocks_.push_back(block);
    // An unchanged size means the array could not grow, so the block goes back instead of leaking.
    if (blocks_.size() == count) {
        allocator_->deallocate(block);
        return false;
    }
    used_ = 0;
    return true;
}

Actor* ActorPool::allocate(PhysicsWorld* world, physx::RigidActor* physx_actor, u64 owner, u32 name,
                           ShapeFlagSource* flag_source) {
    Actor* slot = free_;
    if (slot) {
        free_ = slot->next_free;
    } else {
        if (used_ == block_size && !add_block())
            return nullptr;
        slot = blocks_.back() + used_++;
    }
    ++live_;
    return new (slot) Actor(world, physx_actor, owner, name, flag_source);
}

void ActorPool::free(Actor* actor) {
    // With the serial gone, references to this actor stop resolving at once.
    actor->serial = -1;
    delete_object(*allocator_, actor->flag_source);
    actor->flag_source = nullptr;
    actor->tag = 0;
    // Overwrites world, which shares its storage.
    actor->next_free = free_;
    free_ = actor;
    --live_;
}

bool ActorPool::is_live(const void* pointer) const {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    for (u32 b = 0; b < blocks_.size(); ++b) {
        auto first = reinterpret_cast<uintptr_t>(blocks_[b]);
        // Slots past used_ in the newest block were never constructed, so their tags must not be
        // read.
        u32 count = b + 1 == blocks_.size() ? used_ : block_size;
        if (address < first || address >= first + uintptr_t(count) * sizeof(Actor))
            continue;
        // An address inside a record is refused before any tag is read.
        return (address - first) % sizeof(Actor) == 0 &&
               static_cast<const Actor*>(pointer)->tag == actor_tag;
    }
    return false;
}

void ActorPool::destroy_all() {
    for (u32 b = 0; b < blocks_.size(); ++b) {
        u32 count = b + 1 == blocks_.size() ? used_ : block_size;
        for (u32 i = 0; i < count; ++i)
            if (blocks_[b][i].tag == actor_tag)
                free(&blocks_[b][i]);
        allocator_->deallocate(blocks_[b]);
    }
    blocks_.clear();
    used_ = block_size;
    free_ = nullptr;
}

} // namespace korvalin
