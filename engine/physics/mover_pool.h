// MoverPool: the pooled Mover records of one physics world, in blocks of 1024, with the list of
// live movers; mover references resolve through it.
//
// Owned by its world; main thread only.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class Mover;

// Stands in until movers are built: a pool that holds no records.
class MoverPool {
public:
    explicit MoverPool(Allocator& allocator) : live(allocator), allocator_(&allocator) {}
    Allocator& allocator() const { return *allocator_; }

    Array<Mover*> live; // in the order they were made

private:
    Allocator* allocator_;
};

} // namespace korvalin
