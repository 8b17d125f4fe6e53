// ActorPool: the pooled Actor records of one physics world, in blocks of 1024, from which actor
// references are made and resolved.
//
// Owned by its world; main thread only.
#pragma once

namespace korvalin {

class Allocator;

// Stands in until actors are built: a pool that holds no records.
class ActorPool {
public:
    explicit ActorPool(Allocator& allocator) : allocator_(&allocator) {}
    Allocator& allocator() const { return *allocator_; }

private:
    Allocator* allocator_;
};

} // namespace korvalin
