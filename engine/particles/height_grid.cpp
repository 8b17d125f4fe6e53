#include "particles/height_grid.h"

#include "foundation/memory/memory_globals.h"
#include "physics/physics_world.h"
#include "physics/scene_queries.h"

namespace korvalin {

void HeightGrid::fill(PhysicsWorld& physics, f32 start_height) {
    const QueryFilter everything{query_both, {0, collision_mask_bits}};
    // Closest hits only, so the hit array never grows; it is given back all the same.
    RaycastResult result(default_allocator());
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = 0; j < n; ++j) {
            Ray ray{{origin_x + f32(j) * cell_size, origin_y + f32(i) * cell_size, start_height},
                    {0.0f, 0.0f, -1.0f},
                    ray_length};
            QueryCache cache;
            result.hit = false;
            physics.raycast(ray, everything, cache, result);
            heights[u64(i) * n + j] = result.hit ? result.closest.position.z : no_ground;
        }
    }
}

} // namespace korvalin
