// MoverPool: the pooled Mover records of one physics world, in blocks of 1024, with the list of
// live movers; mover references resolve through it.
//
// Owned by its world; main thread only.
#pragma once

namespace korvalin {

class Allocator;

// Stands in until movers are built: a pool that holds no records.
class MoverPool {
public:
    explicit MoverPool(Allocator& allocator) : allocator_(&allocator) {}
    Allocator& allocator() const { return *allocator_; }

private:
    Allocator* allocator_;
};

} // namespace korvalin
