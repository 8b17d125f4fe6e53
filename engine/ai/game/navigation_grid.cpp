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

// The offset of cell from centre along a walk that wraps: the 32-bit difference.
inline i64 offset_of(i32 cell, i32 centre) {
    return i32(u32(cell) - u32(centre));
}

constexpr u32 block_keys = 1u << 29; // keys per axis: the coordinates shifted by 3

// The block keys along one axis that the cells centre - n .. centre + n fall in, from first on
// (wrapping), and how many.
struct KeySpan {
    u32 first, count;
};

KeySpan key_span(i32 centre, i64 n) {
    // Half the range or more: every key. Below that the span cannot wrap onto itself.
    if (n >= (i64(1) << 30))
        return {0, block_keys};
    u32 first = u32(wrap_add(centre, i32(-n))) >> 3;
    u32 last = u32(wrap_add(centre, i32(n))) >> 3;
    return {first, ((last - first) & (block_keys - 1)) + 1};
}

// The part [enter, leave] of the segment from..to (as fractions of it) inside the box
// [low, high) in the xy plane; false when it misses the box.
bool clip_to_box(const Vector3& from, const Vector3& to, const f64 low[2], const f64 high[2],
                 f64& enter, f64& leave) {
    const f64 origin[2] = {from.x, from.y};
    const f64 span[2] = {f64(to.x) - from.x, f64(to.y) - from.y};
    enter = 0;
    leave = 1;
    for (int axis = 0; axis < 2; ++axis) {
        if (span[axis] == 0) {
            if (origin[axis] < low[axis] || origin[axis] >= high[axis])
                return false;
            continue;
        }
        f64 a = (low[axis] - origin[axis]) / span[axis];
        f64 b = (high[axis] - origin[axis]) / span[axis];
        enter = std::max(enter, std::min(a, b));
        leave = std::min(leave, std::max(a, b));
    }
    return enter <= leave;
}

// The point at fraction t of the segment, at from's height.
inline Vector3 along(const Vector3& from, const Vector3& to, f64 t) {
    return {f32(from.x + t * (f64(to.x) - from.x)), f32(from.y + t * (f64(to.y) - from.y)), from.z};
}

// The cell steps of a line walk from start's cell to end's, counted as 32-bit differences so a
// walk across the wrap takes the short way.
inline u64 steps_between(const Vector3& start, const Vector3& end) {
    i32 x = NavigationGrid::cell_of(start.x), y = NavigationGrid::cell_of(start.y);
    i32 tx = NavigationGrid::cell_of(end.x), ty = NavigationGrid::cell_of(end.y);
    return u64(std::abs(offset_of(tx, x))) + u64(std::abs(offset_of(ty, y)));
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
    ++cells_visited_;
    f32 h0 = height_at(cx, cy);
    if (!(h0 < blocked_height))
        return false;
    i64 n = extent_of(radius);
    f32 lowest = h0, highest = h0;
    f32 reach = radius * radius;
    // Whether the cell at offset (dx, dy) lies in the walk of n cells either way and its centre
    // strictly within the radius.
    auto in_reach = [&](i64 dx, i64 dy) {
        ++cells_visited_;
        if (dx < -n || dx > n || dy < -n || dy > n)
            return false;
        f32 ox = centre_of(wrap_add(cx, i32(dx))) - position.x;
        f32 oy = centre_of(wrap_add(cy, i32(dy))) - position.y;
        return ox * ox + oy * oy < reach;
    };
    // The centre cell is the nearest of its row and of its column, and distances grow away from
    // it, so the cells in reach are one run per row about the centre column, in one run of rows
    // about the centre row. The walk goes out from the centre and turns at the first cell out of
    // reach; any cell in reach without ground ends it. It thus visits the cells in reach, each
    // with ground, and two more per row: never more than what was written allows.
    for (i64 sy : {-1, 1}) {
        for (i64 dy = sy < 0 ? 0 : 1; in_reach(0, dy); dy += sy) {
            for (i64 sx : {-1, 1}) {
                for (i64 dx = sx < 0 ? 0 : 1; in_reach(dx, dy); dx += sx) {
                    f32 h = height_at(wrap_add(cx, i32(dx)), wrap_add(cy, i32(dy)));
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
    if (!finite(position) || blocks.size() == 0)
        return false;
    i32 cx = cell_of(position.x), cy = cell_of(position.y);
    auto qualifies = [&](f32 h) { return min_height < h && h < max_height; };
    ++cells_visited_;
    if (qualifies(height_at(cx, cy))) {
        out = {cx, cy};
        return true;
    }
    // Cells never written have no ground and never qualify, so only the written blocks that
    // meet the square of n cells either way are walked. They come in no particular order: the
    // nearest cell wins, and of equal ones the first in the order of a walk over the square, x
    // offset outer and y offset inner, both ascending.
    i64 n = extent_of(radius);
    if (n < 0)
        return false;
    f32 best = radius * radius;
    i64 best_dx = 0, best_dy = 0;
    bool found = false;
    auto walk_block = [&](GridBlockKey key, const GridHeightBlock& block) {
        cells_visited_ += 64;
        i32 bx = i32(u32(key.x) << 3), by = i32(u32(key.y) << 3);
        for (i32 i = 0; i < 8; ++i) {
            i64 dx = offset_of(bx + i, cx);
            if (dx < -n || dx > n)
                continue;
            f32 ox = centre_of(bx + i) - position.x;
            for (i32 j = 0; j < 8; ++j) {
                i64 dy = offset_of(by + j, cy);
                if (dy < -n || dy > n)
                    continue;
                f32 oy = centre_of(by + j) - position.y;
                f32 d = ox * ox + oy * oy;
                bool before = d < best || (found && d == best &&
                                           (dx < best_dx || (dx == best_dx && dy < best_dy)));
                if (before && qualifies(block.heights[i * 8 + j])) {
                    best = d;
                    best_dx = dx;
                    best_dy = dy;
                    out = {bx + i, by + j};
                    found = true;
                }
            }
        }
    };
    // The square's keys where it spans fewer than there are blocks, else every block.
    KeySpan xs = key_span(cx, n), ys = key_span(cy, n);
    if (u64(xs.count) * ys.count <= blocks.size()) {
        for (u32 i = 0; i < xs.count; ++i) {
            for (u32 j = 0; j < ys.count; ++j) {
                GridBlockKey key{i32((xs.first + i) & (block_keys - 1)),
                                 i32((ys.first + j) & (block_keys - 1))};
                if (GridHeightBlock* const* block = blocks.get(key))
                    walk_block(key, **block);
            }
        }
    } else {
        for (const auto& entry : blocks)
            walk_block(entry.key, *entry.value);
    }
    return found;
}

bool NavigationGrid::trace_ray(const Vector3& from, const Vector3& to, Vector3& hit,
                               Vector3& normal) const {
    hit = to;
    normal = {0, 0, 0};
    if (!finite(from) || !finite(to) || blocks.size() == 0)
        return true;
    // Only a step that leaves a cell with ground can meet a step, and every such cell lies in a
    // written block: a walk over the part of the line inside a box of such cells grown by a
    // cell enters and leaves it through cells without ground, and sees every step the whole
    // walk would. The box of all blocks serves while the line's walk through it is short.
    const Extent& e = extent_;
    const f64 low[2] = {f64(e.min_x) - 1, f64(e.min_y) - 1};
    const f64 high[2] = {f64(e.max_x) + 2, f64(e.max_y) + 2};
    f64 enter, leave;
    if (!clip_to_box(from, to, low, high, enter, leave))
        return true;
    Vector3 start = enter > 0 ? along(from, to, enter) : from;
    Vector3 end = leave < 1 ? along(from, to, leave) : to;
    if (steps_between(start, end) <= 64 * u64(blocks.size()) + 1024)
        return walk_line(from, to, start, end, hit, normal);

    // Blocks far apart: each block's own box, and the step met first along the line.
    f64 first = 2;
    const f64 sx = f64(to.x) - from.x, sy = f64(to.y) - from.y;
    for (const auto& entry : blocks) {
        f64 bx = f64(i32(u32(entry.key.x) << 3)), by = f64(i32(u32(entry.key.y) << 3));
        const f64 block_low[2] = {bx - 1, by - 1};
        const f64 block_high[2] = {bx + 9, by + 9};
        Vector3 block_hit, block_normal;
        if (!clip_to_box(from, to, block_low, block_high, enter, leave) ||
            walk_line(from, to, enter > 0 ? along(from, to, enter) : from,
                      leave < 1 ? along(from, to, leave) : to, block_hit, block_normal))
            continue;
        f64 t = ((f64(block_hit.x) - from.x) * sx + (f64(block_hit.y) - from.y) * sy) /
                (sx * sx + sy * sy);
        if (t < first) {
            first = t;
            hit = block_hit;
            normal = block_normal;
        }
    }
    return first == 2;
}

bool NavigationGrid::walk_line(const Vector3& from, const Vector3& to, const Vector3& start,
                               const Vector3& end, Vector3& hit, Vector3& normal) const {
    i32 x = cell_of(start.x), y = cell_of(start.y);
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

    const u64 steps = steps_between(start, end);
    ++cells_visited_;
    for (u64 i = 0; i < steps; ++i) {
        ++cells_visited_;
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
