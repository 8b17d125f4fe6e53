#include "ai/game/navigation_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvalin {

namespace {

// Cell arithmetic wraps as 32-bit values, so the ends of the range meet without overflow.
inline i32 wrap_add(i32 a, i32 b) {
    return i32(u32(a) + u32(b));
}

// The cells a walk goes either way of its centre for a usable radius.
inline i64 extent_of(f32 radius) {
    return i64(std::ceil(radius));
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

// n is far below half the range, so the span cannot wrap onto itself.
KeySpan key_span(i32 centre, i64 n) {
    u32 first = u32(wrap_add(centre, i32(-n))) >> 3;
    u32 last = u32(wrap_add(centre, i32(n))) >> 3;
    return {first, ((last - first) & (block_keys - 1)) + 1};
}

// a + b, exactly: the rounded sum and what rounding lost.
inline void two_sum(f64 a, f64 b, f64& sum, f64& error) {
    const f64 s = a + b;
    const f64 b_part = s - a;
    const f64 a_part = s - b_part;
    error = (a - a_part) + (b - b_part);
    sum = s;
}

// The sign of the exact sum of terms. The partial sums are kept as an expansion: components
// that do not overlap, ordered by magnitude, so the largest non-zero one carries the sign.
int exact_sign(const f64 (&terms)[6]) {
    f64 expansion[6];
    int length = 0;
    for (f64 term : terms) {
        f64 carry = term;
        for (int i = 0; i < length; ++i)
            two_sum(carry, expansion[i], carry, expansion[i]);
        expansion[length++] = carry;
    }
    for (int i = length - 1; i >= 0; --i) {
        if (expansion[i] != 0)
            return expansion[i] > 0 ? 1 : -1;
    }
    return 0;
}

// The least i in [0, cap) for which holds (false, then true along i) is true, cap when none is;
// searched outward from guess, so a good guess costs a few tests.
template <class Holds> i64 least_holding(i64 guess, i64 cap, const Holds& holds) {
    guess = std::clamp<i64>(guess, 0, cap);
    // The answer lies in (low, high]: low is -1 or fails, high is cap or holds.
    i64 low, high;
    if (guess == cap || holds(guess)) {
        high = guess;
        i64 stride = 1;
        for (low = high - 1; low >= 0 && holds(low); low = high - stride) {
            high = low;
            stride *= 2;
        }
        low = std::max<i64>(low, -1);
    } else {
        low = guess;
        i64 stride = 1;
        for (high = low + 1; high < cap && !holds(high); high = low + stride) {
            low = high;
            stride *= 2;
        }
        high = std::min(high, cap);
    }
    while (high - low > 1) {
        const i64 middle = low + (high - low) / 2;
        (holds(middle) ? high : low) = middle;
    }
    return high;
}

// The line walk of a segment. After a steps in x and b in y, the walk steps in y when the
// decision value (ex + a) * dy - (ey + b) * dx is 0 or more, else in x: ex and ey are the
// distances from the segment's start to the first x and y borders ahead, dx and dy its extents.
// The decision is evaluated exactly, never accumulated, so every state of the walk can be found
// without walking up to it: its cells form a staircase in (a, b), the rows of column a running
// from rows_leaving(a - 1) to rows_leaving(a).
class LineWalk {
public:
    LineWalk(const Vector3& from, const Vector3& to) {
        x = NavigationGrid::cell_of(from.x);
        y = NavigationGrid::cell_of(from.y);
        const i32 tx = NavigationGrid::cell_of(to.x), ty = NavigationGrid::cell_of(to.y);
        // The offsets as 32-bit differences, so a walk across the wrap takes the short way.
        steps = std::abs(offset_of(tx, x)) + std::abs(offset_of(ty, y));
        step_x = from.x < to.x ? 1 : -1;
        step_y = from.y < to.y ? 1 : -1;
        dx = std::fabs(to.x - from.x);
        dy = std::fabs(to.y - from.y);
        // Only the ratio of the extents steers the walk; halved, ends past half the float range
        // keep it finite.
        if (!std::isfinite(dx) || !std::isfinite(dy)) {
            dx = std::fabs(to.x * 0.5f - from.x * 0.5f);
            dy = std::fabs(to.y * 0.5f - from.y * 0.5f);
        }
        ex = step_x > 0 ? f32(x) + 1 - from.x : from.x - f32(x);
        ey = step_y > 0 ? f32(y) + 1 - from.y : from.y - f32(y);
        // Products of two floats, exact in doubles.
        start_x = f64(ex) * dy;
        start_y = f64(ey) * dx;
        f64 size;
        const f64 first = decision_estimate(0, 0, size);
        lowest = std::min<f64>(-f64(dx), first - 1e-15 * size);
        highest = std::max<f64>(dy, first + 1e-15 * size);
    }

    i64 step_count() const { return steps; }

    // Whether the step out of the state (a, b) goes along y; a segment without extent in an
    // axis never steps in it.
    bool steps_in_y(i64 a, i64 b) const {
        if (dy == 0)
            return false;
        if (dx == 0)
            return true;
        f64 size;
        const f64 estimate = decision_estimate(a, b, size);
        // Five roundings in doubles err by less than 5e-16 of the terms' sizes.
        if (std::fabs(estimate) > 1e-15 * size)
            return estimate > 0;
        // Each product of a float and a whole number below 2^34, split at 2^20, is exact.
        const f64 a_high = f64(a & ~i64(0xFFFFF)), a_low = f64(a & 0xFFFFF);
        const f64 b_high = f64(b & ~i64(0xFFFFF)), b_low = f64(b & 0xFFFFF);
        const f64 terms[6] = {start_x,  a_high * dy,    a_low * dy,
                              -start_y, -(b_high * dx), -(b_low * dx)};
        return exact_sign(terms) >= 0;
    }

    // Whether the walk passes none of the states in the step rectangle [a0, a1] x [b0, b1]. A
    // step adds dy to a negative decision or takes dx from one of 0 or more, so once the first
    // decision d0 is passed every decision lies in [min(-dx, d0), max(dy, d0)]; the decision is
    // least at (a0, b1) and greatest at (a1, b0).
    bool misses(i64 a0, i64 a1, i64 b0, i64 b1) const {
        if (dx == 0 || dy == 0)
            return false;
        f64 low_size, high_size;
        const f64 low = decision_estimate(a0, b1, low_size) - 1e-15 * low_size;
        const f64 high = decision_estimate(a1, b0, high_size) + 1e-15 * high_size;
        return low > highest || high < lowest;
    }

    // The y steps taken when the walk leaves column a; steps + 1 when it does not within the walk.
    i64 rows_leaving(i64 a) const {
        if (a < 0)
            return 0;
        const i64 cap = steps + 1;
        if (dy == 0 || dx == 0)
            return dy == 0 ? 0 : cap;
        const f64 estimate = (f64(ex) + f64(a)) * dy / dx - f64(ey);
        const i64 guess = estimate < 0 ? 0 : estimate < f64(cap) ? i64(estimate) + 1 : cap;
        return least_holding(guess, cap, [&](i64 b) { return !steps_in_y(a, b); });
    }

    // The first column whose rows reach row b, steps + 1 when none does within the walk.
    i64 first_column_reaching(i64 b) const {
        if (b <= 0)
            return 0;
        const i64 cap = steps + 1;
        if (dy == 0 || dx == 0)
            return dx == 0 ? 0 : cap;
        const f64 estimate = (f64(ey) + f64(b - 1)) * dx / dy - f64(ex);
        const i64 guess = estimate < 0 ? 0 : estimate < f64(cap) ? i64(std::ceil(estimate)) : cap;
        return least_holding(guess, cap, [&](i64 a) { return steps_in_y(a, b - 1); });
    }

    // The decision in doubles, and the sum of its terms' sizes, which bounds its error.
    f64 decision_estimate(i64 a, i64 b, f64& size) const {
        const f64 a_part = f64(a) * dy, b_part = f64(b) * dx;
        size = std::fabs(start_x) + std::fabs(start_y) + a_part + b_part;
        return (start_x - start_y) + (a_part - b_part);
    }

    GridCell cell(i64 a, i64 b) const {
        return {i32(u32(x) + u32(step_x) * u32(u64(a))), i32(u32(y) + u32(step_y) * u32(u64(b)))};
    }

    // The step counts [first, last] within the walk at which its cells along one axis lie in
    // [low, high], a run of cells that does not cross the wrap: up to three ranges, since the
    // walk may come round the wrap.
    struct Range {
        i64 first, last;
    };
    int ranges(bool along_y, i32 low, i32 high, Range (&out)[3]) const {
        const i32 start = along_y ? y : x;
        const i32 step = along_y ? step_y : step_x;
        const i64 offset = step > 0 ? i64(u32(low) - u32(start)) : i64(u32(start) - u32(high));
        const i64 width = i64(u32(high) - u32(low));
        int count = 0;
        for (i64 turn = -1; turn <= 1; ++turn) {
            const i64 first = std::max<i64>(offset + turn * (i64(1) << 32), 0);
            const i64 last = std::min(offset + turn * (i64(1) << 32) + width, steps);
            if (first <= last)
                out[count++] = {first, last};
        }
        return count;
    }

private:
    i32 x, y;
    i64 steps;
    i32 step_x, step_y;
    f32 dx, dy, ex, ey;
    f64 start_x, start_y; // ex * dy and ey * dx
    f64 lowest, highest;  // bounds of every decision along the walk
};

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

bool NavigationGrid::usable_radius(f32 radius) {
    return radius >= 0 && radius <= max_radius;
}

bool NavigationGrid::can_stand_here(const Vector3& position, f32 radius) const {
    if (!finite(position) || !usable_radius(radius))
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
    if (!finite(position) || !usable_radius(radius) || blocks.size() == 0)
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
    const LineWalk walk(from, to);
    if (walk.step_count() == 0)
        return true;

    // The first step that meets a step in height, by its count along the walk.
    struct Blocked {
        i64 count = -1;
        GridCell left, entered;
        bool along_y = false;
        f32 height = 0;
    } first;
    // Walks the states of the walk inside the step rectangle [a0, a1] x [b0, b1], from the first
    // one there to where the walk leaves it: a staircase meets a rectangle in one run.
    auto walk_rectangle = [&](i64 a0, i64 a1, i64 b0, i64 b1) {
        if (walk.misses(a0, a1, b0, b1))
            return;
        i64 a = std::max(a0, walk.first_column_reaching(b0));
        if (a > a1)
            return;
        i64 b = std::max(b0, walk.rows_leaving(a - 1));
        while (a <= a1 && b <= b1 && a + b < walk.step_count()) {
            if (first.count >= 0 && a + b >= first.count)
                return;
            ++cells_visited_;
            const bool along_y = walk.steps_in_y(a, b);
            const GridCell left = walk.cell(a, b);
            const GridCell entered = along_y ? walk.cell(a, b + 1) : walk.cell(a + 1, b);
            const f32 height = height_at(left.x, left.y);
            if (height < blocked_height &&
                std::fabs(height - height_at(entered.x, entered.y)) >= step_height) {
                first = {a + b, left, entered, along_y, height};
                return;
            }
            (along_y ? b : a) += 1;
        }
    };
    // Walks the part of the walk over the cells [x0, x1] x [y0, y1].
    auto walk_cells = [&](i32 x0, i32 x1, i32 y0, i32 y1) {
        LineWalk::Range columns[3], rows[3];
        const int column_count = walk.ranges(false, x0, x1, columns);
        const int row_count = walk.ranges(true, y0, y1, rows);
        for (int i = 0; i < column_count; ++i) {
            for (int j = 0; j < row_count; ++j)
                walk_rectangle(columns[i].first, columns[i].last, rows[j].first, rows[j].last);
        }
    };

    // Only a step out of a cell with ground can meet a step, and every such cell lies in a
    // written block. The walk over the box of all blocks serves while it is short; else each
    // block's cells are walked on their own: the exact decision places the walk in them as the
    // whole walk would, and the first step met along the walk is the answer whichever block
    // reports it.
    ++cells_visited_;
    const Extent& e = extent_;
    LineWalk::Range columns[3], rows[3];
    const int column_count = walk.ranges(false, e.min_x, e.max_x, columns);
    const int row_count = walk.ranges(true, e.min_y, e.max_y, rows);
    u64 length = 0;
    for (int i = 0; i < column_count; ++i) {
        for (int j = 0; j < row_count; ++j) {
            length +=
                u64(std::min(columns[i].last - columns[i].first + rows[j].last - rows[j].first + 1,
                             walk.step_count()));
        }
    }
    if (length <= 64 * u64(blocks.size()) + 1024) {
        walk_cells(e.min_x, e.max_x, e.min_y, e.max_y);
    } else {
        for (const auto& entry : blocks) {
            ++cells_visited_;
            const i32 bx = i32(u32(entry.key.x) << 3), by = i32(u32(entry.key.y) << 3);
            walk_cells(bx, bx + 7, by, by + 7);
        }
    }
    if (first.count < 0)
        return true;

    // The hit lies on the border crossed, on the line through to with the segment's slope.
    if (first.along_y) {
        const i32 step_y = from.y < to.y ? 1 : -1;
        const f32 border = f32(step_y > 0 ? first.entered.y : wrap_add(first.entered.y, 1));
        hit = {to.x + (border - to.y) * (to.x - from.x) / (to.y - from.y), border, first.height};
        normal = {0, f32(-step_y), 0};
    } else {
        const i32 step_x = from.x < to.x ? 1 : -1;
        const f32 border = f32(step_x > 0 ? first.entered.x : wrap_add(first.entered.x, 1));
        hit = {border, to.y + (border - to.x) * (to.y - from.y) / (to.x - from.x), first.height};
        normal = {f32(-step_x), 0, 0};
    }
    return false;
}

bool NavigationGrid::sweep_circle(const Vector3& from, const Vector3& to, f32 radius, Vector3& stop,
                                  Vector3& normal) const {
    normal = {0, 0, 0};
    if (!usable_radius(radius)) {
        stop = from;
        return false;
    }
    stop = to;
    Vector3 d{to.x - from.x, to.y - from.y, to.z - from.z};
    f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    Vector3 n{d.x / length, d.y / length, d.z / length};
    // Squares past the float range: the length and direction from doubles instead.
    if (std::isinf(length) && finite(d)) {
        const f64 x = d.x, y = d.y, z = d.z, exact = std::sqrt(x * x + y * y + z * z);
        length = f32(exact);
        n = {f32(x / exact), f32(y / exact), f32(z / exact)};
    }
    if (!(length >= 1e-5f) || !std::isfinite(length))
        return true;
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
        f32 fraction =
            ((hit.x - ray.start.x) * ex + (hit.y - ray.start.y) * ey) / (ex * ex + ey * ey);
        // A ray whose squared length is past the float range: the projection in doubles.
        if (std::isinf(ex * ex + ey * ey)) {
            const f64 x = f64(end.x) - ray.start.x, y = f64(end.y) - ray.start.y;
            fraction = f32(((f64(hit.x) - ray.start.x) * x + (f64(hit.y) - ray.start.y) * y) /
                           (x * x + y * y));
        }
        ray.fraction = clamp_float(fraction, 0, 1);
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
