// How a delivered query is drawn for debugging: a ray as a line (red without a hit, green with
// one) with a small circle on each hit it reports, an overlap as the outline of its shape (green
// when it found something, red otherwise). Lines is a LineObject, or anything with its adders.
//
// Pure drawing into the caller's lines; main thread.
#pragma once

#include "foundation/math/math_values.h"
#include "physics/scene_queries.h"

#include <algorithm>

namespace korvalin {

inline constexpr u32 query_hit_colour = 0xFF00FF00;
inline constexpr u32 query_miss_colour = 0xFFFF0000;
// Rays longer than this are drawn this long.
inline constexpr f32 longest_drawn_ray = 1000.0f;

template <class Lines>
void draw_raycast_hit(Lines& lines, const Vector3& origin, const RaycastHit& hit) {
    lines.add_line(query_hit_colour, origin, hit.position);
    lines.add_circle(query_hit_colour, hit.position, 0.1f, hit.normal, 12);
}

template <class Lines>
void draw_raycast(Lines& lines, const Ray& ray, const RaycastResult& result) {
    f32 length = std::min(ray.length, longest_drawn_ray);
    Vector3 end = math::add(ray.origin, math::scale(ray.direction, length));
    if (!result.hit) {
        lines.add_line(query_miss_colour, ray.origin, end);
        return;
    }
    switch (result.variant) {
    case raycast_variant_any:
        lines.add_line(query_hit_colour, ray.origin, end);
        break;
    case raycast_variant_closest:
        draw_raycast_hit(lines, ray.origin, result.closest);
        break;
    case raycast_variant_all:
        for (const RaycastHit& hit : result.hits)
            draw_raycast_hit(lines, ray.origin, hit);
        break;
    default:
        break;
    }
}

template <class Lines>
void draw_overlap(Lines& lines, const OverlapShape& shape, const OverlapResult& result) {
    u32 colour = result.hit ? query_hit_colour : query_miss_colour;
    const Vector3& s = shape.size;
    Vector3 centre = math::row(shape.pose, 3);
    switch (shape.kind) {
    case overlap_sphere:
        lines.add_sphere(colour, centre, std::max({s.x, s.y, s.z}), 40, 4);
        break;
    case overlap_aabb:
    case overlap_oobb:
        lines.add_box(colour, shape.pose, s);
        break;
    case overlap_capsule: {
        f32 radius = std::max(s.x, s.z);
        Vector3 half = math::scale(math::row(shape.pose, 1), std::max(0.0f, s.y - radius));
        lines.add_capsule(colour, math::subtract(centre, half), math::add(centre, half), radius, 40,
                          8, 20);
        break;
    }
    default:
        break;
    }
}

} // namespace korvalin
