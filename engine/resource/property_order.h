// PropertyOrder: a list of resource properties (64-bit ids of property names; the property at
// position i owns mask bit i) and the preference order that chooses among a resource's variants.
// Bundles and the unpacked data directory choose by the same rule:
//
// - a variant is eligible when its mask has no bit outside the active mask (mask 0 always is);
// - its score is a signed 32-bit sum that adds, for each position k of the priority list (least
//   preferred first), 2^k rotated to 32 bits when the mask has that priority's bit;
// - the eligible variant with the highest score wins; an earlier one keeps the choice on a tie.
//
// Owns its two tables, from the allocator given. No lock: a change of order must not overlap a
// choice. Failure: properties past position 31 own no bit and are never active.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class PropertyOrder {
public:
    explicit PropertyOrder(Allocator& allocator) : properties_(allocator), priorities_(allocator) {}

    void add_property(u64 id) { properties_.push_back(id); }
    void clear_properties() { properties_.clear(); }
    const Array<u64>& properties() const { return properties_; }

    // order is most preferred first; ids not in the list are ignored. Replaces the previous order.
    void set_order(const Array<u64>& order);
    u32 active_mask() const { return active_mask_; }
    const Array<u32>& priorities() const { return priorities_; }

    bool eligible(u32 mask) const { return (mask & ~active_mask_) == 0; }
    i32 score(u32 mask) const;

private:
    Array<u64> properties_;
    Array<u32> priorities_;
    u32 active_mask_ = 0;
};

// The running choice over a resource's variants, offered in their stored order.
class VariantChoice {
public:
    explicit VariantChoice(const PropertyOrder& order) : order_(order) {}

    // True when this variant is now the chosen one.
    bool offer(u32 index, u32 mask);
    bool chosen() const { return index_ >= 0; }
    u32 index() const { return u32(index_); }
    i32 score() const { return score_; }

private:
    const PropertyOrder& order_;
    i32 index_ = -1;
    i32 score_ = 0;
};

} // namespace korvalin
