#include "platform/physx/distance.h"

#include "platform/physx/vec_math.h"

#include <algorithm>

namespace korvalin::physx {

namespace {

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

} // namespace

float distance_segment_segment_squared(const Vec3& origin0, const Vec3& extent0,
                                       const Vec3& origin1, const Vec3& extent1, float* s_out,
                                       float* t_out) {
    constexpr float tiny = 1e-12f;
    Vec3 r = origin0 - origin1;
    float a = dot(extent0, extent0);
    float e = dot(extent1, extent1);
    float f = dot(extent1, r);
    float s = 0.0f, t = 0.0f;
    if (a <= tiny && e <= tiny) {
        // Two points.
    } else if (a <= tiny) {
        t = clamp01(f / e);
    } else {
        float c = dot(extent0, r);
        if (e <= tiny) {
            s = clamp01(-c / a);
        } else {
            float b = dot(extent0, extent1);
            float denominator = a * e - b * b;
            // Parallel segments have no single closest pair: start from s = 0.
            s = denominator > tiny * a * e ? clamp01((b * f - c * e) / denominator) : 0.0f;
            t = (b * s + f) / e;
            if (t < 0.0f) {
                t = 0.0f;
                s = clamp01(-c / a);
            } else if (t > 1.0f) {
                t = 1.0f;
                s = clamp01((b - c) / a);
            }
        }
    }
    if (s_out)
        *s_out = s;
    if (t_out)
        *t_out = t;
    return length_squared(origin0 + extent0 * s - (origin1 + extent1 * t));
}

float distance_segment_box_squared(const Vec3& p0, const Vec3& p1, const Vec3& centre,
                                   const Vec3& half_extents, const Quat& rotation,
                                   float* segment_parameter, Vec3* box_point) {
    // In the box's frame the squared distance of the point at s is a sum over the axes of
    // (p_i(s) - clamp)^2: one quadratic between each two places where the point crosses a face
    // plane. The least of the quadratics' minima over their pieces is the answer.
    Vec3 p = rotate_inverse(rotation, p0 - centre);
    Vec3 d = rotate_inverse(rotation, p1 - p0);
    // At most two crossings per axis between the ends, kept in order as they come (an
    // insertion into at most 8 places: no general sort, whose unrolled paths reach past them).
    float breaks[8] = {0.0f, 1.0f};
    int count = 2;
    for (int axis = 0; axis < 3; ++axis) {
        float pi = component(p, axis), di = component(d, axis), ei = component(half_extents, axis);
        if (di == 0.0f)
            continue;
        for (float plane : {-ei, ei}) {
            float s = (plane - pi) / di;
            if (!(s > 0.0f && s < 1.0f))
                continue;
            int at = count++;
            for (; breaks[at - 1] > s; --at)
                breaks[at] = breaks[at - 1];
            breaks[at] = s;
        }
    }

    auto squared_at = [&](float s, Vec3& closest) {
        Vec3 q = p + d * s;
        closest = {std::clamp(q.x, -half_extents.x, half_extents.x),
                   std::clamp(q.y, -half_extents.y, half_extents.y),
                   std::clamp(q.z, -half_extents.z, half_extents.z)};
        return length_squared(q - closest);
    };
    float best_s = 0.0f;
    Vec3 best_point;
    float best = squared_at(0.0f, best_point);
    for (int i = 0; i + 1 < count; ++i) {
        float s0 = breaks[i], s1 = breaks[i + 1];
        Vec3 mid = p + d * (0.5f * (s0 + s1));
        // The quadratic of this piece: its outside axes pull towards their face plane.
        float numerator = 0.0f, denominator = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            float mi = component(mid, axis), ei = component(half_extents, axis);
            if (mi > -ei && mi < ei)
                continue;
            float plane = mi < 0.0f ? -ei : ei;
            float di = component(d, axis);
            numerator -= di * (component(p, axis) - plane);
            denominator += di * di;
        }
        float s = denominator > 0.0f ? std::clamp(numerator / denominator, s0, s1) : s0;
        for (float candidate : {s, s1}) {
            Vec3 point;
            float squared = squared_at(candidate, point);
            if (squared < best) {
                best = squared;
                best_s = candidate;
                best_point = point;
            }
        }
    }
    if (segment_parameter)
        *segment_parameter = best_s;
    if (box_point)
        *box_point = centre + rotate(rotation, best_point);
    return best;
}

Vec3 closest_point_on_triangle(const Vec3& point, const Vec3& a, const Vec3& b, const Vec3& c) {
    // By the Voronoi regions of the vertices, the edges and the face, in that order.
    Vec3 ab = b - a, ac = c - a, ap = point - a;
    float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f)
        return a;
    Vec3 bp = point - b;
    float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3)
        return b;
    float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
        return a + ab * (d1 / (d1 - d3));
    Vec3 cp = point - c;
    float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6)
        return c;
    float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
        return a + ac * (d2 / (d2 - d6));
    float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    float denominator = 1.0f / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

} // namespace korvalin::physx
