#include "particles/height_grid.h"
#include "tests/physics/physics_fixture.h"
#include "world/particle_queries.h"

namespace korvalin::test {
namespace {

TEST_F(ActorWorldTest, HeightGridsAndParticleRaysMeetTheWorldsRealGeometry) {
    // A static slab whose top face is at z = 2, actor creation's skin included.
    ASSERT_NE(create({box_shape({3, 3, 0.475f})}, 0, translation(0, 0, 1.5f)), nullptr);

    f32 heights[9];
    HeightGrid grid{-4, -4, 4, 3, heights}; // cells at -4, 0 and 4 on each axis
    grid.fill(*world, 10);
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(heights[i], i == 4 ? 2.0f : HeightGrid::no_ground, 1e-4f) << i;

    const QueryFilter everything{query_both, {0, collision_mask_bits}};
    CollisionPlaneResult plane = raycast_collision_plane(*world, {0, 0, 4}, {0, 0, -1}, everything);
    EXPECT_EQ(plane.hit, 1);
    EXPECT_NEAR(plane.normal.z, 1.0f, 1e-4f);
    EXPECT_NEAR(plane.distance, 2.0f, 1e-4f);
    // The ray is 5 |v| + 2 = 2.5 long: the slab, 3 below, is out of its reach.
    EXPECT_EQ(raycast_collision_plane(*world, {0, 0, 5}, {0, 0, -0.1f}, everything).hit, 0);
}

} // namespace
} // namespace korvalin::test
