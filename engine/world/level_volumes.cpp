/*
 * Answers questions about the named volumes of a level: whether a world point lies in one, where
 * their centre is, and random points inside them. Several volumes may share a name, so the
 * functions that take a name walk the whole block and combine or choose among the matches, leaving
 * the geometry to the functions that take one volume. Containment goes from world to level to
 * volume space through inverse poses; sampling and centres go the other way. Random draws come
 * from the caller's state or, without one, from the global generator.
 */
#include "world/level_volumes.h"

#include "foundation/math/math_values.h"
#include "foundation/math/random.h"

#include <cmath>

namespace korvalin {

namespace {

// Below this the ray runs along an edge, which then counts as not crossed.
constexpr f32 parallel = 1e-6f;

// The weight test also protects the division by total_weight in pick_weighted_triangle, and the
// count test its triangle_count - 1.
bool has_random_point(const LevelVolume& volume) {
    return volume.triangle_count != 0 && volume.total_weight > 0;
}

u32 count_volumes(const LevelResource& level, u32 name) {
    u32 count = 0;
    level.each_volume([&](const LevelVolume& volume) { count += volume.name == name; });
    return count;
}

// The k-th volume of that name.
const LevelVolume* nth_volume(const LevelResource& level, u32 name, u32 k) {
    const LevelVolume* found = nullptr;
    level.each_volume([&](const LevelVolume& volume) {
        // k drops only on a name match, since && stops before it otherwise. With k = 1 the first
        // match lowers it to 0 and the second is taken.
        if (volume.name == name && k-- == 0)
            found = &volume;
    });
    return found;
}

} // namespace

u32 VolumeRandom::next() {
    if (!state_)
        return global_random();
    *state_ = *state_ * 1664525u + 1013904223u;
    return *state_;
}

// Even-odd test: counts the edges crossed by a ray from the point along a fixed slanted direction,
// an odd count meaning inside. From (0.5, 0.5) in the unit square only the bottom edge is crossed
// (t about 0.51, u about 0.57), so the result is true. An empty polygon gives false.
bool point_in_polygon(f32 x, f32 y, const VolumeVertex* vertices, u32 count) {
    const f32 dx = std::sin(3.0f), dy = std::cos(3.0f);
    u32 crossed = 0;
    for (u32 i = 0; i < count; ++i) {
        const VolumeVertex& a = vertices[i];
        const VolumeVertex& b = vertices[(i + 1) % count];
        f32 ex = b.x - a.x, ey = b.y - a.y;
        f32 c = dx * ey - dy * ex;
        if (std::fabs(c) < parallel)
            continue;
        f32 wx = a.x - x, wy = a.y - y;
        // Solves point + t * d = a + u * e by cross products: t >= 0 keeps hits ahead of the
        // point, u in 0..1 those on the edge.
        f32 t = (wx * ey - wy * ex) / c;
        f32 u = (wx * dy - wy * dx) / c;
        crossed += t >= 0 && u >= 0 && u <= 1;
    }
    return crossed % 2 == 1;
}

bool volume_contains_point(const LevelVolume& volume, const Vector3& world_point,
                           const Matrix4x4& level_inverse_pose) {
    Vector3 p = math::transform_point(volume.inverse_pose,
                                      math::transform_point(level_inverse_pose, world_point));
    const Vector3& lo = volume.min;
    const Vector3& hi = volume.max;
    // Bounds are inclusive, and the negated form also rejects NaN coordinates.
    if (!(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z))
        return false;
    return point_in_polygon(p.x, p.y, volume.vertices(), volume.vertex_count);
}

u32 pick_weighted_triangle(const LevelVolume& volume, VolumeRandom& random) {
    f32 u = random.draw();
    const VolumeTriangle* triangles = volume.triangles();
    f32 sum = 0;
    u32 last = volume.triangle_count - 1;
    for (u32 i = 0; i < last; ++i) {
        sum += triangles[i].weight / volume.total_weight;
        if (u < sum)
            return i;
    }
    // The last triangle is taken without a comparison, so a sum that rounds to just under 1 still
    // yields a valid index.
    return last;
}

// Draws of 0.8 and 0.6 sum past 1, so the point becomes v0 + 0.2 * e1 + 0.4 * e2.
VolumeVertex random_point_in_triangle(const VolumeVertex& v0, const VolumeVertex& v1,
                                      const VolumeVertex& v2, VolumeRandom& random) {
    f32 a = random.draw();
    f32 b = random.draw();
    f32 e1x = v1.x - v0.x, e1y = v1.y - v0.y;
    f32 e2x = v2.x - v0.x, e2y = v2.y - v0.y;
    f32 ox = a * e1x + b * e2x, oy = a * e1y + b * e2y;
    // Outside the triangle the point folds back across the edge v1-v2 into it.
    if (a + b > 1)
        return {v0.x + e1x + e2x - ox, v0.y + e1y + e2y - oy};
    return {v0.x + ox, v0.y + oy};
}

Vector3 random_point_in_volume(const LevelVolume& volume, const Matrix4x4& level_pose,
                               VolumeRandom& random) {
    const VolumeTriangle& triangle = volume.triangles()[pick_weighted_triangle(volume, random)];
    const VolumeVertex* vertices = volume.vertices();
    VolumeVertex p =
        random_point_in_triangle(vertices[triangle.vertex[0]], vertices[triangle.vertex[1]],
                                 vertices[triangle.vertex[2]], random);
    f32 h = random.draw() * (volume.max.z - volume.min.z);
    return math::transform_point(level_pose, math::transform_point(volume.pose, {p.x, p.y, h}));
}

Vector3 volume_center(const LevelVolume& volume, const Matrix4x4& level_pose) {
    Vector3 local = math::scale(math::add(volume.min, volume.max), 0.5f);
    return math::transform_point(level_pose, math::transform_point(volume.pose, local));
}

// Appends to out without clearing it; the pointers lead into the level's block and last only as
// long as it does.
void find_volumes(const LevelResource& level, u32 name, Array<const LevelVolume*>& out) {
    level.each_volume([&](const LevelVolume& volume) {
        if (volume.name == name)
            out.push_back(&volume);
    });
}

bool has_volume(const LevelResource& level, u32 name) {
    return count_volumes(level, name) != 0;
}

bool is_point_inside_volume(const LevelResource& level, u32 name, const Vector3& world_point,
                            const Matrix4x4& level_inverse_pose) {
    bool inside = false;
    level.each_volume([&](const LevelVolume& volume) {
        inside = inside || (volume.name == name &&
                            volume_contains_point(volume, world_point, level_inverse_pose));
    });
    return inside;
}

bool random_point_inside_volume(const LevelResource& level, u32 name, const Matrix4x4& level_pose,
                                VolumeRandom& random, Vector3& out) {
    u32 count = count_volumes(level, name);
    if (count == 0)
        return false;
    // A caller's state moves only when a point comes out.
    u32 scratch = random.state() ? *random.state() : 0;
    VolumeRandom draws = random.state() ? VolumeRandom(scratch) : VolumeRandom();
    u32 k = u32(draws.draw_f64() * count);
    // The clamp keeps the index valid should the product reach count.
    const LevelVolume* volume = nth_volume(level, name, k < count ? k : count - 1);
    if (!has_random_point(*volume))
        return false;
    out = random_point_in_volume(*volume, level_pose, draws);
    // Only success gets here, so a failed call leaves both the caller's state and out as they
    // were.
    if (random.state())
        *random.state() = scratch;
    return true;
}

bool volume_center(const LevelResource& level, u32 name, const Matrix4x4& level_pose,
                   Vector3& out) {
    u32 count = 0;
    Vector3 sum = {0, 0, 0};
    level.each_volume([&](const LevelVolume& volume) {
        if (volume.name != name)
            return;
        sum = math::add(sum, volume_center(volume, level_pose));
        ++count;
    });
    if (count == 0)
        return false;
    // A plain mean of the centres, in which large and small volumes count alike.
    out = math::scale(sum, 1.0f / f32(count));
    return true;
}

} // namespace korvalin
