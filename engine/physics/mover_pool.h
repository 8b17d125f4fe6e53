// MoverPool: the Mover records of one physics world, in blocks of 1024 that are kept until the
// world goes, so a record's address stays valid while freed records are reused (last freed,
// first reused), with the list of live movers in creation order. It hands out the serials of
// mover references (mover.h).
//
// Owned by its world, whose allocator gives the blocks and the movers' cache arrays. Main thread
// only. Failure: create returns null when a new block or the live list cannot grow.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class Mover;
struct MoverDescription;

class MoverPool {
public:
    static constexpr u32 block_size = 1024;

    explicit MoverPool(Allocator& allocator)
        : live(allocator), allocator_(&allocator), blocks_(allocator) {}
    ~MoverPool() { destroy_all(); }
    MoverPool(const MoverPool&) = delete;
    MoverPool& operator=(const MoverPool&) = delete;

    Allocator& allocator() const { return *allocator_; }

    Mover* create(const MoverDescription& description);
    // Takes the mover out of the live list (the others keep their order), makes its references
    // stale, frees its cache arrays and puts the record first in the free list.
    void destroy(Mover* mover);
    // Destroys every live mover and gives back the blocks.
    void destroy_all();

    // Whether pointer is the address of a live record of this pool: what a pointer read from
    // outside (a script's argument) must be before it is used.
    bool is_live(const void* pointer) const;
    u32 block_count() const { return blocks_.size(); }
    // The next serial, used up.
    i32 take_serial() { return serial_++; }

    Array<Mover*> live; // in the order they were made

private:
    void release(Mover* mover);

    Allocator* allocator_;
    Array<Mover*> blocks_;
    u32 used_ = block_size; // of the newest block: a full one makes the first create add one
    Mover* free_ = nullptr;
    i32 serial_ = 0;
};

} // namespace korvalin
