#include "ai/game/navigation_grid.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace korvalin {

namespace {

// Cell arithmetic wraps as 32-bit values, so the ends of the range meet without overflow.
inline i32 wrap_add(i32 a, i32 b) {
    return i32(u32(a) + u32(b));
}

// ceil(radius) as a walk extent; NaN and negative radii walk nothing beyond the centre cell.
inline i64 extent_of(f32 radius) {
    f32 n = std::ceil(radius);
    if (!(n > 0))
        return n == 0 ? 0 : -1;
    return n < 2147483648.0f ? i64(n) : i64(2147483647);
}

inline f32 centre_of(i32 cell) {
    return f32(cell) + 0.5f;
}

inline f32 clamp_float(f32 value, f32 low, f32 high) {
    if (!(value >= low))
        return low;
    return value > high ? high : value;
}

} // namespace

NavigationGrid::NavigationGrid(Allocator& backing, f32 step)
    : allocator("NavigationGrid", backing), default_height(std::numeric_limits<f32>::infinity()),
      blocks(allocator), step_height(step), search_memory(allocator, 1u << 20, 1) {}

NavigationGrid::~NavigationGrid() {
    for (auto& entry : blocks)
        allocator.deallocate(entry.value);
}

i32 NavigationGrid::cell_of(f32 coordinate) {
    f32 whole = std::trunc(coordinate);
    if (coordinate < 0 && whole != coordinate)
        whole -= 1;
    if (!(whole >= -2147483648.0f && whole < 2147483648.0f))
        return std::numeric_limits<i32>::min();
    return i32(whole);
}

GridBlockKey NavigationGrid::block_key(i32 x, i32 y) {
    return {i32(u32(x) >> 3), i32(u32(y) >> 3)};
}

f32 NavigationGrid::height_at(i32 x, i32 y) const {
    GridHeightBlock* const* block = blocks.get(block_key(x, y));
    return block ? (*block)->heights[(x & 7) * 8 + (y & 7)] : default_height;
}

f32* NavigationGrid::height_cell(i32 x, i32 y) {
    GridBlockKey key = block_key(x, y);
    GridHeightBlock* const* found = blocks.get(key);
    GridHeightBlock* block = found ? *found : nullptr;
    if (!block) {
        block = static_cast<GridHeightBlock*>(
            allocator.allocate(sizeof(GridHeightBlock), alignof(GridHeightBlock)).pointer);
        if (!block)
            return nullptr;
        for (f32& height : block->heights)
            height = default_height;
        if (!blocks.set(key, block)) {
            allocator.deallocate(block);
            return nullptr;
        }
    }
    return &block->heights[(x & 7) * 8 + (y & 7)];
}

bool NavigationGrid::can_stand_here(const Vector3& position, f32 radius) const {
    i32 cx = cell_of(position.x), cy = cell_of(position.y);
    f32 h0 = height_at(cx, cy);
    if (!(h0 < blocked_height))
        return false;
    i64 n = extent_of(radius);
    f32 lowest = h0, highest = h0;
    f32 reach = radius * radius;
    for (i64 dx = -n; dx <= n; ++dx) {
        i32 x = wrap_add(cx, i32(dx));
        f32 ox = centre_of(x) - position.x;
        for (i64 dy = -n; dy <= n; ++dy) {
            i32 y = wrap_add(cy, i32(dy));
            f32 oy = centre_of(y) - position.y;
            if (!(ox * ox + oy * oy < reach))
                continue;
            f32 h = height_at(x, y);
            if (!(h < blocked_height))
                return false;
            lowest = h < lowest ? h : lowest;
            highest = h > highest ? h : highest;
        }
    }
    return highest - lowest <= step_height;
}

bool NavigationGrid::find_closest_cell(const Vector3& position, f32 radius, f32 min_height,
                                       f32 max_height, GridCell& out) const {
    if (max_height > blocked_height)
        max_height = blocked_height;
    i32 cx = cell_of(position.x), cy = cell_of(position.y);
    auto qualifies = [&](f32 h) { return min_height < h && h < max_height; };
    if (qualifies(height_at(cx, cy))) {
        out = {cx, cy};
        return true;
    }
    i64 n = extent_of(radius);
    f32 best = radius * radius;
    bool found = false;
    for (i64 dx = -n; dx <= n; ++dx) {
        i32 x = wrap_add(cx, i32(dx));
        f32 ox = centre_of(x) - position.x;
        for (i64 dy = -n; dy <= n; ++dy) {
            i32 y = wrap_add(cy, i32(dy));
            f32 oy = centre_of(y) - position.y;
            f32 d = ox * ox + oy * oy;
            if (d < best && qualifies(height_at(x, y))) {
                best = d;
                out = {x, y};
                found = true;
            }
        }
    }
    return found;
}

bool NavigationGrid::trace_ray(const Vector3& from, const Vector3& to, Vector3& hit,
                               Vector3& normal) const {
    i32 x = cell_of(from.x), y = cell_of(from.y);
    const i32 tx = cell_of(to.x), ty = cell_of(to.y);
    const f32 dx = std::fabs(to.x - from.x), dy = std::fabs(to.y - from.y);
    const i32 step_x = from.x < to.x ? 1 : -1;
    const i32 step_y = from.y < to.y ? 1 : -1;
    // The decision value weighs the distance to the next x border against the next y border,
    // each scaled by the other axis' extent, as a line walk on integers would.
    f32 decision = FLT_MAX;
    if (dx != 0)
        decision = (step_x > 0 ? f32(x) + 1 - from.x : from.x - f32(x)) * dy;
    if (dy == 0)
        decision -= FLT_MAX;
    else
        decision -= (step_y > 0 ? f32(y) + 1 - from.y : from.y - f32(y)) * dx;

    // Steps counted as 32-bit differences, so a walk across the wrap takes the short way.
    u64 steps =
        u64(std::abs(i64(i32(u32(tx) - u32(x))))) + u64(std::abs(i64(i32(u32(ty) - u32(y)))));
    for (u64 i = 0; i < steps; ++i) {
        f32 left = height_at(x, y);
        bool along_y = decision >= 0;
        i32 nx = x, ny = y;
        if (along_y) {
            ny = wrap_add(y, step_y);
            decision -= dx;
        } else {
            nx = wrap_add(x, step_x);
            decision += dy;
        }
        f32 entered = height_at(nx, ny);
        if (left < blocked_height && std::fabs(left - entered) >= step_height) {
            if (along_y) {
                f32 border = f32(step_y > 0 ? ny : wrap_add(ny, 1));
                hit = {to.x + (border - to.y) * (to.x - from.x) / (to.y - from.y), border, left};
                normal = {0, f32(-step_y), 0};
            } else {
                f32 border = f32(step_x > 0 ? nx : wrap_add(nx, 1));
                hit = {border, to.y + (border - to.x) * (to.y - from.y) / (to.x - from.x), left};
                normal = {f32(-step_x), 0, 0};
            }
            return false;
        }
        x = nx;
        y = ny;
    }
    hit = to;
    normal = {0, 0, 0};
    return true;
}

bool NavigationGrid::sweep_circle(const Vector3& from, const Vector3& to, f32 radius, Vector3& stop,
                                  Vector3& normal) const {
    const Vector3 d{to.x - from.x, to.y - from.y, to.z - from.z};
    const f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    normal = {0, 0, 0};
    stop = to;
    if (length < 1e-5f)
        return true;
    const Vector3 n{d.x / length, d.y / length, d.z / length};
    const Vector3 offset{-n.y * radius, n.x * radius, 0};
    const f32 reach = length + radius;

    struct Ray {
        Vector3 start;
        f32 fraction;
        Vector3 normal;
    } rays[3] = {
        {{from.x + offset.x, from.y + offset.y, from.z + offset.z}, 1, {0, 0, 0}},
        {from, 1, {0, 0, 0}},
        {{from.x - offset.x, from.y - offset.y, from.z - offset.z}, 1, {0, 0, 0}},
    };
    for (Ray& ray : rays) {
        const Vector3 end{ray.start.x + n.x * reach, ray.start.y + n.y * reach,
                          ray.start.z + n.z * reach};
        Vector3 hit;
        if (trace_ray(ray.start, end, hit, ray.normal))
            continue;
        if (hit.x == ray.start.x && hit.y == ray.start.y && hit.z == ray.start.z) {
            ray.fraction = 0;
            continue;
        }
        const f32 ex = end.x - ray.start.x, ey = end.y - ray.start.y;
        ray.fraction = clamp_float(
            ((hit.x - ray.start.x) * ex + (hit.y - ray.start.y) * ey) / (ex * ex + ey * ey), 0, 1);
    }
    const Ray& left = rays[0];
    const Ray& centre = rays[1];
    const Ray& right = rays[2];
    const Ray* deciding = &centre;
    if (left.fraction < centre.fraction && left.fraction < right.fraction)
        deciding = &left;
    else if (right.fraction < centre.fraction && right.fraction < left.fraction)
        deciding = &right;
    if (deciding == &centre && centre.fraction == 1)
        return true;
    const f32 travel = deciding->fraction * reach - radius;
    if (!(travel < length))
        return true;
    stop = {from.x + n.x * travel, from.y + n.y * travel, from.z + n.z * travel};
    normal = deciding->normal;
    return false;
}

} // namespace korvalin
