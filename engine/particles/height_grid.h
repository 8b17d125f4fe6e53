// HeightGrid: a square grid of ground heights that a particle effect asks its World to fill once
// with downward raycasts, and then samples instead of casting a ray per particle.
//
// An effect's grid is one block in its storage's working area: this header, then the n × n
// heights it points at, row by row; reset and sample run on the particle job's workers. The World
// fills a grid of its own of the same shape on the main thread (fill) and sends the heights back,
// so it never writes into an effect's memory. Nothing fails: a point outside the grid samples as
// no ground.
#pragma once

#include "foundation/math/vector3.h"

#include <cmath>

namespace korvalin {

class PhysicsWorld;

struct HeightGridSample {
    f32 height;
    Vector3 normal; // unit length
};

struct HeightGrid {
    // Heights of cells where no ground was found.
    static constexpr f32 no_ground = -10000.0f;
    // Ground below start height counts down to this far.
    static constexpr f32 ray_length = 30.0f;
    // The most cells along a side an effect may ask for: its heights fit a working area, and
    // n x n stays far from wrapping the byte count round.
    static constexpr u32 max_cells = 512;

    // Cell (i, j), row i along y, lies at (origin_x + j · cell_size, origin_y + i · cell_size)
    // and its height at heights[i · n + j].
    f32 origin_x;
    f32 origin_y;
    f32 cell_size;
    u32 n;
    f32* heights;

    // Bytes of a grid of n × n cells: this header and the heights after it.
    static constexpr u64 storage_bytes(u32 n) { return sizeof(HeightGrid) + 4 * u64(n) * n; }

    // Centres an n × n grid spanning extent on (centre_x, centre_y), every cell without ground,
    // its heights right after this header (storage_bytes(n) must be there). n is at least 2.
    void reset(f32 centre_x, f32 centre_y, f32 extent, u32 n);

    // The height at (x, y) blended from the four cells around it, and the slope's normal. The
    // last row and column only serve as the far corners of the cells before them, so a point
    // from them on is outside: no ground, normal up.
    HeightGridSample sample(f32 x, f32 y) const;

    // Casts one ray straight down from start_height over each cell, against every shape.
    void fill(PhysicsWorld& physics, f32 start_height);
};
static_assert(sizeof(HeightGrid) == 24);

// Inline: the collision opcodes sample once per particle.
inline void HeightGrid::reset(f32 centre_x, f32 centre_y, f32 extent, u32 cells) {
    n = cells;
    origin_x = centre_x - extent * 0.5f;
    origin_y = centre_y - extent * 0.5f;
    cell_size = extent / f32(i64(cells) - 1);
    heights = reinterpret_cast<f32*>(this + 1);
    for (u64 i = 0, count = u64(cells) * cells; i < count; ++i)
        heights[i] = no_ground;
}

inline HeightGridSample HeightGrid::sample(f32 x, f32 y) const {
    f32 inverse = 1.0f / cell_size;
    f32 gx = (x - origin_x) * inverse;
    f32 gy = (y - origin_y) * inverse;
    // The cell index truncates toward zero, so anything above -1 lands on index 0 or more; the
    // comparisons also keep NaN and huge values away from the integer conversion.
    f32 last = f32(i64(n) - 1);
    if (!(gx > -1.0f && gy > -1.0f && gx < last && gy < last))
        return {no_ground, {0.0f, 0.0f, 1.0f}};
    u32 ix = u32(i32(gx));
    u32 iy = u32(i32(gy));
    f32 fx = (x - (f32(ix) * cell_size + origin_x)) / cell_size;
    f32 fy = (y - (f32(iy) * cell_size + origin_y)) / cell_size;
    const f32* row = heights + u64(iy) * n + ix;
    f32 h00 = row[0], h10 = row[1], h01 = row[n], h11 = row[n + 1];
    f32 height = (1.0f - fy) * ((1.0f - fx) * h00 + fx * h10) + fy * ((1.0f - fx) * h01 + fx * h11);
    f32 sx = ((h00 - h10) * (1.0f - fy) + (h01 - h11) * fy) / cell_size;
    f32 sy = ((h00 - h01) * (1.0f - fx) + (h10 - h11) * fx) / cell_size;
    f32 length = std::sqrt(sx * sx + sy * sy + 1.0f);
    return {height, {sx / length, sy / length, 1.0f / length}};
}

} // namespace korvalin
