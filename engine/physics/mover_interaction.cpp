/*
 * Separates overlapping movers by adding half of a pair's overlap to each one's pending
 * displacement. Boxes around the movers go through the layer's pruning, which reports the pairs
 * worth measuring exactly. Positions are left alone throughout, so one pair's push does not alter
 * the distance another pair measures.
 */
#include "physics/mover_interaction.h"

#include "foundation/containers/array.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/mover.h"
#include "physics/pose_conversions.h"
#include "platform/physx/box_pruning.h"
#include "platform/physx/distance.h"
#include "platform/physx/vec_math.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

using physx::Vec3;

// No pair separates faster than this, in units per second for the two together.
constexpr f32 max_separation_speed = 4.0f;

} // namespace

Vector3 mover_pair_push(const Mover& a, const Mover& b, f32 dt) {
    Vec3 ua = to_px(a.up) * (a.cylinder_height * 0.5f),
         ub = to_px(b.up) * (b.cylinder_height * 0.5f);
    Vec3 a0 = to_px(a.position()) - ua, b0 = to_px(b.position()) - ub;
    f32 s, t;
    f32 squared = physx::distance_segment_segment_squared(a0, ua * 2.0f, b0, ub * 2.0f, &s, &t);
    f32 dist = std::sqrt(squared);
    f32 reach = a.inner_radius + b.inner_radius;
    if (dist >= reach)
        return {0, 0, 0};
    // s and t are fractions of the whole segments, hence twice the half axis.
    Vec3 between = (a0 + ua * (2.0f * s)) - (b0 + ub * (2.0f * t));
    Vec3 up = to_px(a.up);
    // When one closest point lies straight above the other, nothing horizontal remains and the
    // push is zero instead of a division by zero.
    Vec3 n = physx::normalized_or_zero(between - up * physx::dot(between, up));
    // With inner radii of 0.5 each, a distance of 0.8 and dt 0.025, the overlap is 0.2 but the cap
    // is 0.1, so each mover gets 0.05.
    Vec3 push = n * (std::min(reach - dist, max_separation_speed * dt) * 0.5f);
    return from_px(push);
}

void mover_interaction_pass(Mover* const* movers, u32 count, f32 dt) {
    if (count < 2)
        return;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<physx::Bounds3> boxes(temp);
    PodArray<u32> order(temp);
    if (!boxes.resize(count) || !order.resize(count))
        return;
    for (u32 i = 0; i < count; ++i) {
        const Mover& m = *movers[i];
        Vec3 p = to_px(m.position());
        Vec3 e{m.inner_radius + std::fabs(m.up.x) * m.cylinder_height * 0.5f,
               m.inner_radius + std::fabs(m.up.y) * m.cylinder_height * 0.5f,
               m.inner_radius + std::fabs(m.up.z) * m.cylinder_height * 0.5f};
        boxes[i] = {p - e, p + e};
    }
    physx::complete_box_pruning(
        boxes.data(), count, order.data(), physx::PruningAxes{}, [&](u32 i, u32 j) {
            Mover& a = *movers[i];
            Mover& b = *movers[j];
            if (!(b.filter.mask_a & a.filter.mask_b))
                return;
            Vector3 d = mover_pair_push(a, b, dt);
            a.pending = {a.pending.x + d.x, a.pending.y + d.y, a.pending.z + d.z};
            b.pending = {b.pending.x - d.x, b.pending.y - d.y, b.pending.z - d.z};
        });
}

} // namespace korvalin
