/*
 * Turns a preference list into mask bits and picks a resource's best variant: set_order builds the
 * active mask and the priority list, and VariantChoice compares the scores of the eligible masks
 * offered to it.
 */
#include "resource/property_order.h"

namespace korvalin {

namespace {

// A u32 mask has bits for the first 32 properties only.
constexpr u32 mask_bits = 32;

} // namespace

void PropertyOrder::set_order(const Array<u64>& order) {
    active_mask_ = 0;
    priorities_.clear();
    for (u32 i = order.size(); i-- > 0;) {
        for (u32 position = 0; position < properties_.size() && position < mask_bits; ++position) {
            if (properties_[position] == order[i]) {
                u32 bit = 1u << position;
                active_mask_ |= bit;
                priorities_.push_back(bit);
                break;
            }
        }
    }
}

i32 PropertyOrder::score(u32 mask) const {
    u32 sum = 0;
    u32 weight = 1;
    // With priorities {2, 1}, mask 1 scores 2, mask 2 scores 1 and mask 3 scores 3.
    for (u32 priority : priorities_) {
        if (mask & priority)
            sum += weight;
        weight = weight << 1 | weight >> 31;
    }
    return i32(sum);
}

bool VariantChoice::offer(u32 index, u32 mask) {
    if (!order_.eligible(mask))
        return false;
    i32 score = order_.score(mask);
    // The first eligible variant is taken even with a negative score.
    if (index_ >= 0 && score <= score_)
        return false;
    index_ = i32(index);
    score_ = score;
    return true;
}

} // namespace korvalin
