#include "ai/game/navigation_grid.h"

#include <algorithm>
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

inline bool finite(const Vector3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The offsets d in [-n, n] whose cell wrap_add(centre, d) lies in [low, high], as ascending
// runs: the range is met at most once in each of the three 2^32 windows a walk of n < 2^31 can
// touch, so no cell is visited twice and the walk keeps its order.
struct Runs {
    i64 first[3], last[3];
    u32 count = 0;
};

Runs runs_within(i32 centre, i64 n, i32 low, i32 high) {
    Runs runs;
    for (i64 shift : {-(i64(1) << 32), i64(0), i64(1) << 32}) {
        i64 a = std::max<i64>(i64(low) + shift - centre, -n);
        i64 b = std::min<i64>(i64(high) + shift - centre, n);
        if (a <= b) {
            runs.first[runs.count] = a;
            runs.last[runs.count] = b;
            ++runs.count;
        }
    }
    return runs;
}

// Whether cell lies in the walk of n cells either side of centre (offsets taken as 32-bit
// differences, as the walks wrap).
inline bool within_walk(i32 cell, i32 centre, i64 n) {
    i64 d = i32(u32(cell) - u32(centre));
    return d >= -n && d <= n;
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
        // A block covers 8 x 8 cells that never straddle the wrap.
        i32 bx = i32(u32(key.x) << 3), by = i32(u32(key.y) << 3);
        if (!extent_.populated)
            extent_ = {true, bx, bx + 7, by, by + 7};
        extent_.min_x = std::min(extent_.min_x, bx);
        extent_.max_x = std::max(extent_.max_x, bx + 7);
        extent_.min_y = std::min(extent_.min_y, by);
        extent_.max_y = std::max(extent_.max_y, by + 7);
    }
    return &block->heights[(x & 7) * 8 + (y & 7)];
}

bool NavigationGrid::can_stand_here(const Vector3& position, f32 radius) const {
    if (!finite(position))
        return false;
    i32 cx = cell_of(position.x), cy = cell_of(position.y);
    f32 h0 = height_at(cx, cy);
    if (!(h0 < blocked_height))
        return false; // so the centre cell lies in the extent
    i64 n = extent_of(radius);
    f32 lowest = h0, highest = h0;
    f32 reach = radius * radius;
    auto in_reach = [&](i32 x, i32 y) {
        f32 ox = centre_of(x) - position.x, oy = centre_of(y) - position.y;
        return ox * ox + oy * oy < reach;
    };
    // Every cell outside the extent is blocked. The centre row and column reach farthest out, so
    // when any cell in reach lies outside, so does one of the four just past the extent there.
    const Extent& e = extent_;
    for (i32 x : {wrap_add(e.min_x, -1), wrap_add(e.max_x, 1)}) {
        if ((x < e.min_x || x > e.max_x) && within_walk(x, cx, n) && in_reach(x, cy))
            return false;
    }
    for (i32 y : {wrap_add(e.min_y, -1), wrap_add(e.max_y, 1)}) {
        if ((y < e.min_y || y > e.max_y) && within_walk(y, cy, n) && in_reach(cx, y))
            return false;
    }
    Runs xs = runs_within(cx, n, e.min_x, e.max_x), ys = runs_within(cy, n, e.min_y, e.max_y);
    for (u32 i = 0; i < xs.count; ++i) {
        for (i64 dx = xs.first[i]; dx <= xs.last[i]; ++dx) {
            i32 x = wrap_add(cx, i32(dx));
            for (u32 j = 0; j < ys.count; ++j) {
                for (i64 dy = ys.first[j]; dy <= ys.last[j]; ++dy) {
                    i32 y = wrap_add(cy, i32(dy));
                    if (!in_reach(x, y))
                        continue;
                    f32 h = height_at(x, y);
                    if (!(h < blocked_height))
                        return false;
                    lowest = h < lowest ? h : lowest;
                    highest = h > highest ? h : highest;
                }
            }
        }
    }
    return highest - lowest <= step_height;
}

bool NavigationGrid::find_closest_cell(const Vector3& position, f32 radius, f32 min_height,
                                       f32 max_height, GridCell& out) const {
    if (max_height > blocked_height)
        max_height = blocked_height;
    if (!finite(position) || !extent_.populated)
        return false;
    i32 cx = cell_of(position.x), cy = cell_of(position.y);
    auto qualifies = [&](f32 h) { return min_height < h && h < max_height; };
    if (qualifies(height_at(cx, cy))) {
        out = {cx, cy};
        return true;
    }
    // Cells outside the extent have no ground and never qualify: the walk skips them, in the
    // same order over the rest.
    i64 n = extent_of(radius);
    f32 best = radius * radius;
    bool found = false;
    const Extent& e = extent_;
    Runs xs = runs_within(cx, n, e.min_x, e.max_x), ys = runs_within(cy, n, e.min_y, e.max_y);
    for (u32 i = 0; i < xs.count; ++i) {
        for (i64 dx = xs.first[i]; dx <= xs.last[i]; ++dx) {
            i32 x = wrap_add(cx, i32(dx));
            f32 ox = centre_of(x) - position.x;
            for (u32 j = 0; j < ys.count; ++j) {
                for (i64 dy = ys.first[j]; dy <= ys.last[j]; ++dy) {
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
        }
    }
    return found;
}

bool NavigationGrid::trace_ray(const Vector3& from, const Vector3& to, Vector3& hit,
                               Vector3& normal) const {
    hit = to;
    normal = {0, 0, 0};
    if (!finite(from) || !finite(to) || !extent_.populated)
        return true;
    // Only a step that leaves a cell with ground can meet a step, and every such cell lies in
    // the extent: the walk runs over the part of the line inside the extent grown by a cell,
    // which it enters and leaves through cells without ground.
    Vector3 start = from, end = to;
    {
        const Extent& e = extent_;
        const f64 low[2] = {f64(e.min_x) - 1, f64(e.min_y) - 1};
        const f64 high[2] = {f64(e.max_x) + 2, f64(e.max_y) + 2};
        const f64 origin[2] = {from.x, from.y};
        const f64 span[2] = {f64(to.x) - from.x, f64(to.y) - from.y};
        f64 enter = 0, leave = 1;
        for (int axis = 0; axis < 2; ++axis) {
            if (span[axis] == 0) {
                if (origin[axis] < low[axis] || origin[axis] >= high[axis])
                    return true;
                continue;
            }
            f64 a = (low[axis] - origin[axis]) / span[axis];
            f64 b = (high[axis] - origin[axis]) / span[axis];
            enter = std::max(enter, std::min(a, b));
            leave = std::min(leave, std::max(a, b));
        }
        if (enter > leave)
            return true;
        auto along = [&](f64 t) {
            return Vector3{f32(from.x + t * span[0]), f32(from.y + t * span[1]), from.z};
        };
        if (enter > 0)
            start = along(enter);
        if (leave < 1)
            end = along(leave);
    }
    i32 x = cell_of(start.x), y = cell_of(start.y);
    const i32 tx = cell_of(end.x), ty = cell_of(end.y);
    const f32 dx = std::fabs(to.x - from.x), dy = std::fabs(to.y - from.y);
    const i32 step_x = from.x < to.x ? 1 : -1;
    const i32 step_y = from.y < to.y ? 1 : -1;
    // The decision value weighs the distance to the next x border against the next y border,
    // each scaled by the other axis' extent, as a line walk on integers would.
    f32 decision = FLT_MAX;
    if (dx != 0)
        decision = (step_x > 0 ? f32(x) + 1 - start.x : start.x - f32(x)) * dy;
    if (dy == 0)
        decision -= FLT_MAX;
    else
        decision -= (step_y > 0 ? f32(y) + 1 - start.y : start.y - f32(y)) * dx;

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
    return true;
}

bool NavigationGrid::sweep_circle(const Vector3& from, const Vector3& to, f32 radius, Vector3& stop,
                                  Vector3& normal) const {
    const Vector3 d{to.x - from.x, to.y - from.y, to.z - from.z};
    const f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    normal = {0, 0, 0};
    stop = to;
    if (!(length >= 1e-5f) || !std::isfinite(length) || !std::isfinite(radius))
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
