/*
 * Turns debug shapes into plain line segments and appends them to one growing list. Curved shapes
 * build two axes with perpendicular_basis, or from a start point for arcs, and walk round them
 * with on_circle; spheres, capsules, cones and arrows are composed of the simpler shapes. All
 * segments made here go through add_line, whose false return stops the shape at once and is passed
 * up to the caller. Lines appended before the failure stay in the list.
 */
#include "renderer/twins/line_object.h"

#include "foundation/math/math_values.h"

#include <cmath>

namespace korvalin {

namespace {

using math::add;
using math::scale;
using math::subtract;

constexpr f32 two_pi = 6.2831855f;
constexpr f32 pi = 3.1415927f;
// Vectors shorter than this count as having no direction and become zero rather than being divided
// by a tiny length.
constexpr f32 shortest_direction = 1e-4f;

struct Basis {
    Vector3 u, v;
};

// Two axes perpendicular to n and to each other; both zero when n is.
Basis perpendicular_basis(const Vector3& n) {
    // For a unit n either choice keeps t well away from zero: with |n.z| below 0.5, (-y, x, 0) is
    // longer than 0.86, and otherwise (0, z, -y) is at least 0.5 long.
    Vector3 t = n.z > -0.5f && n.z < 0.5f ? Vector3{-n.y, n.x, 0.0f} : Vector3{0.0f, n.z, -n.y};
    Vector3 u = subtract(t, scale(n, math::dot(n, t)));
    f32 length = math::length(u);
    u = length < shortest_direction ? Vector3{0, 0, 0} : scale(u, 1.0f / length);
    // u is made unit length but v takes the length of n, so on_circle traces a true circle only
    // when n is a unit vector.
    return {u, math::cross(n, u)};
}

// Angle 0 lies on u and a quarter turn lies on v.
Vector3 on_circle(const Vector3& centre, const Basis& basis, f32 radius, f32 angle) {
    return add(centre, add(scale(basis.u, radius * std::cos(angle)),
                           scale(basis.v, radius * std::sin(angle))));
}

// A float count as an integer: NaN gives 0, values past the i32 range its ends.
i32 to_count(f32 value) {
    // The negated comparison is also true for NaN, which the inner test then tells apart. Both
    // ends are handled before the cast because converting an out-of-range float to an integer is
    // undefined.
    if (!(value > -2147483648.0f))
        return value != value ? 0 : -2147483647 - 1;
    return value >= 2147483648.0f ? 2147483647 : i32(value);
}

} // namespace

// The lines allocate through the proxy member, so allocator must stay declared before lines in the
// class.
LineObject::LineObject(Allocator& backing, i32 id)
    : allocator("LineObject", backing), id(id), lines(allocator) {}

LineObject::~LineObject() {
    retire_script_handle(script_handle);
}

bool LineObject::add_line(u32 colour, const Vector3& from, const Vector3& to) {
    // push_back reports no result here, so an unchanged size is the sign that the line was not
    // stored.
    u32 count = lines.size();
    lines.push_back({from, to, colour});
    return lines.size() != count;
}

bool LineObject::add_circle(u32 colour, const Vector3& centre, f32 radius, const Vector3& normal,
                            i32 segments) {
    if (segments <= 0)
        return true;
    Basis basis = perpendicular_basis(normal);
    f32 step = two_pi / f32(segments);
    Vector3 previous = on_circle(centre, basis, radius, 0.0f);
    for (i32 i = 1; i <= segments; ++i) {
        // Each angle comes from the index, not from a running sum, so rounding does not build up
        // round the circle. Four segments visit u, v, -u, -v and u again.
        Vector3 next = on_circle(centre, basis, radius, f32(i) * step);
        if (!add_line(colour, previous, next))
            return false;
        previous = next;
    }
    return true;
}

bool LineObject::add_arc(u32 colour, const Vector3& centre, const Vector3& start,
                         const Vector3& axis, f32 angle, i32 segments) {
    if (segments <= 0)
        return true;
    Vector3 offset = subtract(start, centre);
    f32 radius = math::length(offset);
    Vector3 d = radius < shortest_direction ? Vector3{0, 0, 0} : scale(offset, 1.0f / radius);
    // Angle 0 is the start point itself and the turn heads for d x axis: a start along +x with
    // axis +z moves toward -y. The arc is round only if axis is a unit vector perpendicular to the
    // start offset; a start on the centre collapses it to a point.
    Basis basis{d, math::cross(d, axis)};
    Vector3 previous = on_circle(centre, basis, radius, 0.0f);
    for (i32 i = 1; i <= segments; ++i) {
        Vector3 next = on_circle(centre, basis, radius, f32(i) * angle / f32(segments));
        if (!add_line(colour, previous, next))
            return false;
        previous = next;
    }
    return true;
}

bool LineObject::add_sphere(u32 colour, const Vector3& centre, f32 radius, i32 segments,
                            i32 parts) {
    if (radius == 0.0f || parts <= 0)
        return true;
    constexpr Vector3 axes[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    for (i32 i = 0; i < parts; ++i) {
        // i stays below parts, so h stays short of the radius and the square root below never sees
        // the pole, where the ring would be a point.
        f32 h = f32(i) * radius / f32(parts);
        f32 rho = std::sqrt(radius * radius - h * h);
        // Smaller rings get proportionally fewer segments, rounded to nearest. With radius 2, 4
        // parts and 16 segments, ring 2 has h = 1 and rho = 1.732, so m = int(13.86 + 0.5) = 14.
        i32 m = to_count(f32(segments) * rho * (1.0f / radius) + 0.5f);
        for (const Vector3& axis : axes) {
            if (!add_circle(colour, add(centre, scale(axis, h)), rho, axis, m))
                return false;
        }
        // Ring 0 passes through the centre, so its mirror image would draw the same circle twice.
        // Four parts thus give 3 + 3 * 6 = 21 circles.
        if (i == 0)
            continue;
        for (const Vector3& axis : axes) {
            if (!add_circle(colour, subtract(centre, scale(axis, h)), rho, axis, m))
                return false;
        }
    }
    return true;
}

bool LineObject::add_half_sphere(u32 colour, const Vector3& centre, f32 radius,
                                 const Vector3& normal, i32 segments, i32 parts) {
    if (parts <= 0)
        return true;
    Basis basis = perpendicular_basis(normal);
    const Vector3& u = basis.u;
    const Vector3& v = basis.v;
    Vector3 down = scale(normal, -1.0f);
    for (i32 i = 0; i < parts; ++i) {
        f32 h = f32(i) * radius / f32(parts);
        f32 rho = std::sqrt(radius * radius - h * h);
        // A radius of 0 makes this 0 times infinity, which is NaN; to_count turns it into 0
        // segments and nothing is drawn.
        i32 m = to_count(f32(segments) * rho * (1.0f / radius) + 0.5f);
        // Every arc turns from its start toward -normal: half circles over the dome.
        Vector3 along_u = add(centre, scale(u, h));
        Vector3 along_v = add(centre, scale(v, h));
        // The && chain stops at the first shape that loses a line, so nothing further is appended
        // after a failure.
        bool kept = add_circle(colour, subtract(centre, scale(normal, h)), rho, down, m) &&
                    add_arc(colour, along_u, add(along_u, scale(v, rho)), u, pi, m) &&
                    add_arc(colour, along_v, add(along_v, scale(u, rho)), scale(v, -1.0f), pi, m);
        // At i = 0 the mirrored arcs would retrace the two just drawn, as h is 0.
        if (kept && i > 0) {
            Vector3 against_u = subtract(centre, scale(u, h));
            Vector3 against_v = subtract(centre, scale(v, h));
            kept = add_arc(colour, against_u, subtract(against_u, scale(v, rho)),
                           scale(u, -1.0f), pi, m) &&
                   add_arc(colour, against_v, subtract(against_v, scale(u, rho)), v, pi, m);
        }
        if (!kept)
            return false;
    }
    return true;
}

bool LineObject::add_box(u32 colour, const Matrix4x4& pose, const Vector3& half_extents) {
    auto corner = [&](f32 sx, f32 sy, f32 sz) {
        return math::transform_point(
            pose, {sx * half_extents.x, sy * half_extents.y, sz * half_extents.z});
    };
    for (f32 sx : {-1.0f, 1.0f}) {
        for (f32 sy : {-1.0f, 1.0f}) {
            for (f32 sz : {-1.0f, 1.0f}) {
                Vector3 here = corner(sx, sy, sz);
                // A corner draws an edge only along axes where its sign is negative, toward the
                // positive end, so each edge appears once: the all-negative corner draws three,
                // the all-positive one none, and the total is 4 per axis.
                if ((sx < 0 && !add_line(colour, here, corner(1.0f, sy, sz))) ||
                    (sy < 0 && !add_line(colour, here, corner(sx, 1.0f, sz))) ||
                    (sz < 0 && !add_line(colour, here, corner(sx, sy, 1.0f))))
                    return false;
            }
        }
    }
    return true;
}

bool LineObject::add_capsule(u32 colour, const Vector3& from, const Vector3& to, f32 radius,
                             i32 segments, i32, i32 bars) {
    Vector3 along = subtract(to, from);
    // Compares squared length with 2^-46, the square of 2^-23, because ends this close give no
    // usable direction for the body.
    if (math::dot(along, along) < 1.4210855e-14f)
        return add_sphere(colour, from, radius, segments, 4);
    Vector3 d = math::normalize_or_zero(along);
    Basis basis = perpendicular_basis(d);
    // With bars of 0 or less the loop is skipped, so the division by bars never sees zero.
    for (i32 i = 0; i < bars; ++i) {
        Vector3 p = on_circle(from, basis, radius, (f32(i) / f32(bars)) * 2.0f * pi);
        if (!add_line(colour, p, add(p, along)))
            return false;
    }
    // add_half_sphere puts its dome on the side of -normal, so passing d at from and -d at to
    // makes both caps bulge outward.
    return add_half_sphere(colour, from, radius, d, segments, 4) &&
           add_half_sphere(colour, to, radius, scale(d, -1.0f), segments, 4);
}

bool LineObject::add_cone(u32 colour, const Vector3& apex, const Vector3& base_centre, f32 radius,
                          i32 segments, i32 bars) {
    // Points from base to apex. If the two coincide, d is zero and the ring and the bars' far ends
    // collapse onto the base centre.
    Vector3 d = math::normalize_or_zero(subtract(apex, base_centre));
    Basis basis = perpendicular_basis(d);
    if (!add_circle(colour, base_centre, radius, d, segments))
        return false;
    for (i32 i = 0; i < bars; ++i) {
        Vector3 p = on_circle(base_centre, basis, radius, (f32(i) / f32(bars)) * 2.0f * pi);
        if (!add_line(colour, apex, p))
            return false;
    }
    return true;
}

bool LineObject::add_arrow(u32 colour, const Vector3& from, const Vector3& to, f32 head_length,
                           f32 head_radius) {
    if (!add_line(colour, from, to))
        return false;
    Vector3 d = math::normalize_or_zero(subtract(to, from));
    // The shaft runs to the tip and the cone's base sits head_length behind it: an arrow from x =
    // 0 to x = 10 with a head of 2 has its base at x = 8. A head longer than the shaft puts the
    // base behind from.
    return add_cone(colour, to, subtract(to, scale(d, head_length)), head_radius, 12, 6);
}

bool LineObject::add_cross(u32 colour, const Vector3& centre, f32 half_size) {
    constexpr Vector3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const Vector3& axis : axes) {
        // half_size reaches to each side, so every line is twice that long.
        Vector3 reach = scale(axis, half_size);
        if (!add_line(colour, subtract(centre, reach), add(centre, reach)))
            return false;
    }
    return true;
}

bool LineObject::add_axes(const Matrix4x4& pose, f32 length) {
    constexpr u32 colours[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    Vector3 origin = math::row(pose, 3);
    for (int axis = 0; axis < 3; ++axis) {
        // The rows are not normalised, so scale in the pose shows: a row of length 2 with length 1
        // draws 2 units.
        if (!add_line(colours[axis], origin, add(origin, scale(math::row(pose, axis), length))))
            return false;
    }
    return true;
}

} // namespace korvalin
