/*
 * Casts rays at single boxes, spheres and capsules and compares the hits with distances and
 * normals worked out by hand. Each table row is asked twice, once through the scene and once of
 * the shape alone, and both answers must agree with the row. Directions have unit length, so a
 * distance is in world units along the ray.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <cmath>
#include <tuple>

namespace korvalin::test {
namespace {

using physx::Vec3;

// A quaternion holds half the angle: a turn of pi / 2 gives z and w of about 0.707.
physx::Quat about_z(float angle) {
    return {0.0f, 0.0f, std::sin(angle / 2), std::cos(angle / 2)};
}

// The vector must not be zero, as its length is the divisor.
Vec3 unit(Vec3 v) {
    float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

// Rays on spheres, boxes and capsules land on the surface itself, with its normal there, both
// through the scene and through the shape alone: slanted faces, rounded sides and turned or offset
// shapes are where an iterative cast stops short.
TEST_F(ActorTest, RaysMeetPrimitiveShapesExactlyWhereverTheyHitThem) {
    const float r2 = std::sqrt(0.5f);
    // A row that expects a miss leaves distance and normal at zero, and they are not compared.
    struct Case {
        const char* name;
        physx::Geometry geometry;
        physx::Transform actor, local;
        Vec3 origin, direction;
        float length;
        bool hit;
        float distance; // and the impact is origin + direction x distance
        Vec3 normal;
    };
    const Vec3 down = {0, 0, -1};
    // These are half extents, so the top face is at z = 0.25, 4.75 below an origin at z = 5. A ray
    // leaning 0.09 in x per unit of z travels 4.75 x sqrt(1 + 0.0081) and lands at x = 0.4275,
    // just inside the edge at 0.5.
    const physx::BoxGeometry slab{{0.5f, 1.0f, 0.25f}};
    // The radius is 0.5 and the half length 1 along x, so the tips are at x = ±1.5. A ray down at
    // x = 1.3 is 0.3 past the centre of the cap, meets it at height sqrt(0.25 - 0.09) = 0.4, and
    // so travels 9.6 from z = 10.
    const physx::CapsuleGeometry capsule{0.5f, 1.0f};
    // clang-format off
    const Case cases[] = {
        {"box, straight down", slab, at(0, 0, 0), {}, {0.2f, 0.3f, 5}, down, 10, true, 4.75f,
         {0, 0, 1}},
        {"box, slanted near an edge", slab, at(0, 0, 0), {}, {0, 0, 5}, unit({0.09f, 0, -1}), 10,
         true, 4.75f * std::sqrt(1.0081f), {0, 0, 1}},
        {"small box, slanted from afar", physx::BoxGeometry{{0.1f, 0.2f, 0.05f}}, at(0, 0, 0), {},
         {-3, -2, 4}, unit({3.05f, 2.1f, -4}), 10, true,
         3.95f * std::sqrt(3.05f * 3.05f + 2.1f * 2.1f + 16) / 4, {0, 0, 1}},
        {"box, turned a quarter about z", physx::BoxGeometry{{0.5f, 0.5f, 0.5f}},
         {about_z(float(M_PI) / 4), {2, 0, 0}}, {}, {-3, 0.2f, 0}, {1, 0, 0}, 10, true,
         5.2f - 0.5f / r2, {-r2, r2, 0}},
        {"box, placed on its actor", physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, at(3, 0, 0),
         at(0, 0, 1), {3.1f, 0.2f, 10}, down, 20, true, 8.5f, {0, 0, 1}},
        {"sphere, off its centre", physx::SphereGeometry{1}, at(0, 0, 2), {}, {0.6f, 0, 10}, down,
         10, true, 7.2f, {0.6f, 0, 0.8f}},
        {"sphere, from the side", physx::SphereGeometry{1}, at(0, 0, 0), {}, {-5, 0.8f, 0},
         {1, 0, 0}, 10, true, 4.4f, {-0.6f, 0.8f, 0}},
        {"sphere, small and slanted", physx::SphereGeometry{0.1f}, at(0, 0, 0), {}, {-3, 0.05f, 3},
         unit({1, 0, -1}), 10, true, 3 / r2 - std::sqrt(0.0075f),
         {-std::sqrt(0.375f), 0.5f, std::sqrt(0.375f)}},
        {"capsule, its side, turned along y", capsule, {about_z(float(M_PI) / 2), {0, 0, 1}}, {},
         {0.3f, 0.5f, 10}, down, 10, true, 8.6f, {0.6f, 0, 0.8f}},
        {"capsule, its rounded end", capsule, at(0, 0, 0), {}, {1.3f, 0, 10}, down, 10, true,
         9.6f, {0.6f, 0, 0.8f}},
        {"capsule, end on", capsule, at(0, 0, 0), {}, {10, 0, 0}, {-1, 0, 0}, 10, true, 8.5f,
         {1, 0, 0}},
        {"sphere, passing by", physx::SphereGeometry{1}, at(0, 0, 0), {}, {1.01f, 0, 10}, down, 20,
         false, 0, {}},
        {"box, too short to reach", slab, at(0, 0, 0), {}, {0, 0, 5}, down, 4.7f, false, 0, {}},
        {"box, starting inside", slab, at(0, 0, 0), {}, {0, 0, 0.2f}, {0, 0, 1}, 10, false, 0, {}},
        {"capsule, starting inside", capsule, at(0, 0, 0), {}, {1.2f, 0, 0}, down, 10, false, 0, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        physx::RigidStatic* actor = physics->create_rigid_static(c.actor);
        physx::Shape* shape = actor->create_shape(c.geometry, &material, 1, c.local, 1 | 2);
        ASSERT_NE(shape, nullptr);
        scene->add_actor(*actor);

        physx::RaycastHit hit;
        // A wrong hit or miss ends the whole test, since the values below would mean nothing.
        ASSERT_EQ(scene->raycast_single(c.origin, c.direction, c.length, located, hit), c.hit);
        physx::ShapeRaycastHit own;
        // The shape takes the same world-space ray, so it has to apply the actor's pose and its
        // own local pose itself.
        ASSERT_EQ(shape->raycast(c.origin, c.direction, c.length, own), c.hit);
        if (c.hit) {
            // Both results are put into the same form, so one set of checks covers them.
            for (auto [distance, impact, normal] :
                 {std::tuple{hit.distance, hit.impact, hit.normal},
                  {own.distance, own.position, own.normal}}) {
                EXPECT_NEAR(distance, c.distance, 1e-3f);
                // The point is compared with the expected distance, not the returned one, so a
                // wrong distance cannot hide a wrong point.
                EXPECT_NEAR(impact.x, c.origin.x + c.direction.x * c.distance, 1e-3f);
                EXPECT_NEAR(impact.y, c.origin.y + c.direction.y * c.distance, 1e-3f);
                EXPECT_NEAR(impact.z, c.origin.z + c.direction.z * c.distance, 1e-3f);
                EXPECT_NEAR(normal.x, c.normal.x, 1e-3f);
                EXPECT_NEAR(normal.y, c.normal.y, 1e-3f);
                EXPECT_NEAR(normal.z, c.normal.z, 1e-3f);
            }
        }
        // Most shapes lie around the origin, so one left behind could block the rays of later
        // rows.
        actor->release();
    }
    // Misses, short rays and rays starting inside a shape are valid queries and report no error.
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

} // namespace
} // namespace korvalin::test
