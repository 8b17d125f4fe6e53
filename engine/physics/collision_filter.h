// CollisionFilter: the two 64-bit masks that shapes, queries and wind carry, and the test of two
// of them against each other. Bits 0 to 61 are the masks proper; on a shape's simulation words
// the top two bits of mask_a carry contact response (62) and swept integration (63), and bit 62 of
// mask_b routes the shape's pairs through the world's filter callback. Plain values; any thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct CollisionFilter {
    u64 mask_a;
    u64 mask_b;
};

inline constexpr u64 collision_mask_bits = (u64(1) << 62) - 1;
inline constexpr u64 contact_response_bit = u64(1) << 62;
inline constexpr u64 swept_bit = u64(1) << 63;
inline constexpr u64 filter_callback_bit = u64(1) << 62;
inline constexpr u64 collision_flag_bits = contact_response_bit | swept_bit;

// Whether (a.mask_a & b.mask_b) | (a.mask_b & b.mask_a) has a bit among 0 to 61.
inline bool collision_filters_match(const CollisionFilter& a, const CollisionFilter& b) {
    return (((a.mask_a & b.mask_b) | (a.mask_b & b.mask_a)) & collision_mask_bits) != 0;
}

} // namespace korvalin
