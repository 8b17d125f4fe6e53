// Box pruning: every pair of overlapping axis-aligned boxes in a set, each pair once. The boxes
// are sorted by their minimum on a first axis and swept along it; boxes that overlap there are
// tested on the other two axes in the order given. Boxes that only touch count as overlapping.
//
// Near n log n for boxes spread along the first axis. Pure function over the caller's memory;
// any thread.
#pragma once

#include "platform/physx/types.h"

#include <algorithm>

namespace korvalin::physx {

struct PruningAxes {
    int first = 0, second = 2, third = 1; // x, then z, then y
};

// pair(i, j) for each overlapping pair, i the box that comes first along the first axis (the
// lower index when two start at the same place). order is the caller's scratch of count
// entries.
template <class Pair>
void complete_box_pruning(const Bounds3* boxes, uint32_t count, uint32_t* order,
                          const PruningAxes& axes, Pair&& pair) {
    auto low = [&](uint32_t i, int axis) {
        const Vec3& v = boxes[i].minimum;
        return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
    };
    auto high = [&](uint32_t i, int axis) {
        const Vec3& v = boxes[i].maximum;
        return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
    };
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order, order + count, [&](uint32_t a, uint32_t b) {
        float la = low(a, axes.first), lb = low(b, axes.first);
        return la < lb || (la == lb && a < b);
    });
    for (uint32_t s = 0; s < count; ++s) {
        uint32_t i = order[s];
        float end = high(i, axes.first);
        for (uint32_t r = s + 1; r < count && low(order[r], axes.first) <= end; ++r) {
            uint32_t j = order[r];
            if (low(j, axes.second) <= high(i, axes.second) &&
                low(i, axes.second) <= high(j, axes.second) &&
                low(j, axes.third) <= high(i, axes.third) &&
                low(i, axes.third) <= high(j, axes.third))
                pair(i, j);
        }
    }
}

} // namespace korvalin::physx
