// ActorPool: the Actor records of one physics world, in blocks of 1024 that are kept until the
// world goes, so a record's address stays valid while freed records are reused (last freed,
// first reused). It also hands out the serials of actor references (actor_reference.h).
//
// Owned by its world, whose allocator gives the blocks and takes back the flag sources of freed
// actors. Main thread only. Failure: allocate returns null when a new block cannot be had.
#pragma once

#include "foundation/containers/array.h"
#include "physics/actor.h"

namespace korvalin {

class ActorPool {
public:
    static constexpr u32 block_size = 1024;

    explicit ActorPool(Allocator& allocator) : allocator_(&allocator), blocks_(allocator) {}
    ~ActorPool() { destroy_all(); }
    ActorPool(const ActorPool&) = delete;
    ActorPool& operator=(const ActorPool&) = delete;

    Allocator& allocator() const { return *allocator_; }

    Actor* allocate(PhysicsWorld* world, physx::RigidActor* physx_actor, u64 owner, u32 name,
                    ShapeFlagSource* flag_source);
    // Destroys the flag source, clears the tag and the serial and puts the record first in the
    // free list. The layer actor is the caller's: it is not touched.
    void free(Actor* actor);
    // Frees every live record, then gives back every block.
    void destroy_all();

    // Whether pointer is the address of a live record of this pool: what a pointer read from
    // outside (flow instance data, which a graph's defaults fill) must be before it is used.
    bool is_live(const void* pointer) const;

    u32 live_count() const { return live_; }
    u32 block_count() const { return blocks_.size(); }
    // The next serial, used up.
    i32 take_serial() { return serial_++; }

private:
    bool add_block();

    Allocator* allocator_;
    Array<Actor*> blocks_;
    u32 used_ = block_size; // of the newest block: a full one makes the first allocate add one
    Actor* free_ = nullptr;
    i32 serial_ = 0;
    u32 live_ = 0;
};

} // namespace korvalin
