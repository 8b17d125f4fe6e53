// HeightGrid: a square grid of ground heights that a particle effect asks its World to fill once
// with downward raycasts, and then samples instead of casting a ray per particle.
//
// One block: this header, then the n × n heights it points at, row by row; the effect that asked
// owns it. fill runs on the main thread while nothing reads the grid.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class PhysicsWorld;

struct HeightGrid {
    // Heights of cells where no ground was found.
    static constexpr f32 no_ground = -10000.0f;
    // Ground below start height counts down to this far.
    static constexpr f32 ray_length = 30.0f;

    // Cell (i, j), row i along y, lies at (origin_x + j · cell_size, origin_y + i · cell_size)
    // and its height at heights[i · n + j].
    f32 origin_x;
    f32 origin_y;
    f32 cell_size;
    u32 n;
    f32* heights;

    // Casts one ray straight down from start_height over each cell, against every shape.
    void fill(PhysicsWorld& physics, f32 start_height);
};

} // namespace korvalin
