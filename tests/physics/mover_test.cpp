/*
 * Builds capsule movers in a small physics level, moves them, and checks the collision flags,
 * positions, events, cache counts, debug drawing and script calls that result. A test makes a
 * record, has the world create a mover from it, calls move and then reads last_result and
 * position(). A mover's position is its foot, so one resting on the ground reports the ground's
 * height there. Pushes between movers take two steps: the world's update stores them in pending,
 * and the next move carries them out. Movers and temporary actors must leave the world before the
 * level or mesh they depend on goes.
 */
#include "foundation/io/event_stream.h"
#include "foundation/text/id_hash.h"
#include "physics/mover.h"
#include "physics/mover_interaction.h"
#include "physics/mover_move.h"
#include "physics/mover_pool.h"
#include "physics/mover_script.h"
#include "physics/physics_events.h"
#include "physics/unit_actor_template.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "tests/physics/mover_level.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::MoverLevel;

MoverTemplate mover_record(const char* filter = "walker", f32 height = 1.8f, f32 radius = 0.5f) {
    MoverTemplate record;
    record.name = IdHash32("walker").id;
    record.height = height;
    record.radius = radius;
    record.collision_filter = IdHash32(filter).id;
    record.max_slope_cosine = 0.707f;
    // Both ids differ from -1, the value the event test uses to switch posting off, so movers made
    // from this record post an event when they hit something.
    record.actor_event = 1 << 16;
    record.mover_event = 2 << 16;
    return record;
}

// Gives each test a fresh world with the level built in it, and clears away whatever movers the
// test leaves, so a test destroys one itself only when it would get in the way later.
class MoverTest : public test::ActorWorldTest {
protected:
    void SetUp() override {
        ActorWorldTest::SetUp();
        // The level is built from the sdk and the world, so the base set-up has to come first.
        level = std::make_unique<MoverLevel>(sdk, *world);
    }
    void TearDown() override {
        // Ends because destroy_mover takes the record out of live. Taking the last one each time
        // avoids walking a list that shrinks under the loop.
        while (!world->mover_pool().live.empty())
            world->destroy_mover(world->mover_pool().live.back());
        // The level goes while the world it was built in still exists; the base tear-down must
        // stay last.
        level.reset();
        ActorWorldTest::TearDown();
    }

    // When the default record is used it is a temporary that lasts only until the calling
    // statement ends, so the pointer passed on is good for the creation and not afterwards.
    Mover* mover_at(const Vector3& position, const MoverTemplate& record = mover_record()) {
        return world->create_mover(&record, position, 0);
    }
    // Moves by offset count times; the last move's result.
    static const MoveResult& walk(Mover& mover, const Vector3& offset, int count = 1,
                                  f32 min_slide = 0.0f) {
        for (int i = 0; i < count; ++i)
            mover.move(offset, 1.0f / 60.0f, min_slide);
        // A reference into the mover, not a copy: a later walk of the same mover overwrites it, so
        // read it before moving again.
        return mover.last_result;
    }

    // As a member it is in place before SetUp and outlasts TearDown, so movers can look their
    // filter up by name at any time in a test. "nothing" and "nowhere", used below, are
    // deliberately absent from the list.
    test::GlobalPhysicsProperties properties{"collision_filter walker mask_a 0x1 mask_b 0x1\n"
                                             "collision_filter one_way mask_a 0x1 mask_b 0x0\n"};
    std::unique_ptr<MoverLevel> level;
};

TEST_F(MoverTest, ConstructionClampsSizesAndReadsTheRecordsFilter) {
    Mover* mover = mover_at({0, 0, 0});
    // The skin of 0.05 comes off the record's radius, 0.5 - 0.05 = 0.45, and radius() gives the
    // full 0.5 again.
    EXPECT_FLOAT_EQ(mover->inner_radius, 0.45f);
    EXPECT_FLOAT_EQ(mover->cylinder_height, 0.8f);
    EXPECT_FLOAT_EQ(mover->radius(), 0.5f);
    EXPECT_EQ(mover->filter.mask_a, 1u);
    EXPECT_EQ(mover->filter.mask_b, 1u);
    EXPECT_EQ(mover->tag, Mover::script_tag);
    // A serial of -1 means no reference has been taken yet; asking for one assigns it.
    EXPECT_EQ(mover->serial, -1);
    EXPECT_EQ(mover->ground_actor.actor, nullptr);

    // The record holds a cosine and the accessor gives radians: acos(0.707) is about 0.7855.
    EXPECT_NEAR(mover->max_slope_angle(), 0.7855f, 1e-3f);
    mover->set_max_slope_angle(0.5f);
    EXPECT_NEAR(mover->max_slope_angle(), 0.5f, 1e-6f);

    // Shorter than it is wide, naming no filter; thinner than its skin.
    Mover* stub = mover_at({0, 3, 0}, mover_record("nothing", 0.9f, 0.5f));
    // 0.9 - 2 * 0.5 = -0.1 would be a negative cylinder, so the height is held at 0.001. A name
    // that is not among the filters leaves both masks 0.
    EXPECT_FLOAT_EQ(stub->cylinder_height, 0.001f);
    EXPECT_EQ(stub->filter.mask_a, 0u);
    EXPECT_EQ(stub->filter.mask_b, 0u);
    // 0.02 - 0.05 = -0.03 is likewise raised to 0.001.
    EXPECT_FLOAT_EQ(mover_at({0, 6, 0}, mover_record("walker", 1.8f, 0.02f))->inner_radius, 0.001f);
}

TEST_F(MoverTest, PoolReusesRecordsAndStaleReferencesResolveToNothing) {
    MoverPool& pool = world->mover_pool();
    Mover* a = mover_at({0, 0, 0});
    Mover* b = mover_at({0, 3, 0});
    Mover* c = mover_at({0, 6, 0});
    // Taken while b is alive, so it carries the serial that the later checks compare against.
    MoverReference old = b->reference();
    EXPECT_EQ(resolve_mover_reference(old), b);
    world->destroy_mover(b);
    EXPECT_EQ(resolve_mover_reference(old), nullptr);
    EXPECT_FALSE(pool.is_live(b));
    // Destroying the middle mover keeps the others in creation order.
    ASSERT_EQ(pool.live.size(), 2u);
    EXPECT_EQ(pool.live[0], a);
    EXPECT_EQ(pool.live[1], c);
    // The freed record comes back, with a fresh serial once referenced.
    Mover* d = mover_at({0, 9, 0});
    // The address is the same as before, so a pointer alone cannot tell the old mover from the new
    // one; the serial has to.
    EXPECT_EQ(d, b);
    // Checked before d has been asked for a reference: the old serial must not match a reused
    // record that has no serial of its own yet.
    EXPECT_EQ(resolve_mover_reference(old), nullptr);
    EXPECT_NE(d->reference().serial, old.serial);
    EXPECT_TRUE(pool.is_live(d));
    EXPECT_EQ(pool.block_count(), 1u);
}

TEST_F(MoverTest, RestingOnTheFloorStaysAndReportsTheGround) {
    Mover* mover = mover_at({0, 3, 0});
    // A zero offset still runs the down pass, which is how a mover that stands still keeps its
    // ground contact.
    const MoveResult& r = walk(*mover, {0, 0, 0});
    EXPECT_TRUE(r.collides_down);
    EXPECT_TRUE(r.on_ground);
    EXPECT_FALSE(r.collides_sides);
    EXPECT_NEAR(mover->position().z, 0.0f, 1e-4f);
    EXPECT_NEAR(mover->position().x, 0.0f, 1e-6f);
    EXPECT_EQ(mover->actor_colliding_down(), level->floor);
    EXPECT_EQ(mover->standing_frames, 1u);
    walk(*mover, {0, 0, 0}, 3);
    // The counter goes up once per move: 1 from the first walk and 3 from this one.
    EXPECT_EQ(mover->standing_frames, 4u);
    EXPECT_NEAR(mover->position().z, 0.0f, 1e-4f);

    // Falling: no ground under it after a short drop in the air.
    Mover* high = mover_at({-10, 3, 5});
    // Nothing is within reach, so the whole drop is carried out: 5 - 0.5 = 4.5.
    walk(*high, {0, 0, -0.5f});
    EXPECT_FALSE(high->last_result.collides_down);
    EXPECT_EQ(high->flying_frames, 1u);
    EXPECT_NEAR(high->position().z, 4.5f, 1e-4f);
    EXPECT_EQ(high->actor_colliding_down(), nullptr);
}

TEST_F(MoverTest, WallsStopASkinShortAndSlide) {
    Mover* mover = mover_at({3.5f, 0, 0});
    const MoveResult& r = walk(*mover, {2, 0, 0});
    EXPECT_TRUE(r.collides_sides);
    // The centre stops the full radius from the wall: 0.45 of inner capsule plus 0.05 of skin.
    EXPECT_NEAR(mover->position().x, MoverLevel::wall_face - 0.5f, 1e-4f);
    EXPECT_NEAR(mover->position().z, 0.0f, 1e-4f);

    // At a slant the skin is kept along the way it came, and the part of the move into the wall
    // turns along it: the mover still reaches the y it aimed at.
    Mover* slanted = mover_at({3.5f, -1.5f, 0});
    walk(*slanted, {2, 0.5f, 0});
    EXPECT_TRUE(slanted->last_result.collides_sides);
    // A skin of 0.05 measured along a path of (2, 0.5) is about 0.0485 straight across, which
    // leaves the mover some 0.0015 nearer the wall than a head-on stop. The tolerance is wider to
    // allow for it.
    EXPECT_NEAR(slanted->position().x, MoverLevel::wall_face - 0.5f, 0.004f);
    EXPECT_NEAR(slanted->position().y, -1.0f, 1e-3f);
}

TEST_F(MoverTest, StepsBelowTheStepHeightAreClimbedAndHigherOnesStop) {
    struct Case {
        const char* name;
        f32 lane;
        f32 step_height;
        bool climbs;
        // Read only when climbs is set; a mover that is stopped is expected to stay at z = 0.
        f32 top;
    };
    const Case cases[] = {
        {"low step", -6, 0.8f, true, MoverLevel::low_step},
        {"low step without a step height", -6, 0.0f, false, 0},
        {"high step", -12, 0.8f, false, 0},
    };
    for (const Case& c : cases) {
        Mover* mover = mover_at({1.5f, c.lane, 0});
        mover->set_step_height(c.step_height);
        // Twelve moves of 0.25 aim at 1.5 + 3 = 4.5, well onto the step, so passing x = 4 proves
        // the climb while a blocked mover stays in front of the step's face.
        walk(*mover, {0.25f, 0, 0}, 12);
        if (c.climbs) {
            EXPECT_GT(mover->position().x, 4.0f) << c.name;
            EXPECT_NEAR(mover->position().z, c.top, 1e-3f) << c.name;
            EXPECT_TRUE(mover->last_result.on_ground) << c.name;
            EXPECT_EQ(mover->actor_colliding_down(), level->low_step_box) << c.name;
        } else {
            EXPECT_TRUE(mover->last_result.collides_sides) << c.name;
            EXPECT_NEAR(mover->position().x, MoverLevel::step_start - 0.5f, 1e-3f) << c.name;
            EXPECT_NEAR(mover->position().z, 0.0f, 1e-3f) << c.name;
        }
        // The first two cases share the lane y = -6, so a mover left on the step would still be
        // standing in the second one's lane.
        world->destroy_mover(mover);
    }
}

TEST_F(MoverTest, SteepGroundSlidesUnlessCloseEnoughAndWalkableGroundHolds) {
    constexpr f32 pi = 3.14159265f;
    // A metre above each surface at x = 4, one metre up the incline, dropping 1.5.
    f32 steep = std::tan(MoverLevel::slope_degrees * pi / 180.0f);
    f32 walkable = std::tan(MoverLevel::ramp_degrees * pi / 180.0f);
    // The tangent of the angle is the surface height one metre up the incline. Starting 1 above it
    // and dropping 1.5 reaches the surface with 0.5 of the move left over, which is what may turn
    // into a slide.
    Vector3 on_slope = {4, 12, steep + 1.0f};
    Vector3 on_ramp = {4, 6, walkable + 1.0f};
    const Vector3 drop = {0, 0, -1.5f};

    Mover* sliding = mover_at(on_slope);
    const MoveResult& slid = walk(*sliding, drop);
    EXPECT_TRUE(slid.collides_down);
    // Touching ground and standing on it are separate results: a surface steeper than the mover's
    // limit sets collides_down but not on_ground.
    EXPECT_FALSE(slid.on_ground);
    EXPECT_LT(sliding->position().x, on_slope.x);

    Mover* standing = mover_at(on_slope);
    // The same drop from the same spot, but with a min_slide of 10, far more than the 1.5 it
    // drops: the mover holds its x and counts as standing.
    const MoveResult& stood = walk(*standing, drop, 1, 10.0f);
    EXPECT_TRUE(stood.on_ground);
    EXPECT_FLOAT_EQ(standing->position().x, on_slope.x);

    Mover* walker = mover_at(on_ramp);
    const MoveResult& held = walk(*walker, drop);
    EXPECT_TRUE(held.on_ground);
    EXPECT_NEAR(walker->position().x, on_ramp.x, 1e-4f);
    EXPECT_EQ(walker->actor_colliding_down(), level->ramp);

    // Walking up the ramp climbs it.
    world->destroy_mover(walker);
    Mover* climber = mover_at({1.5f, 6, 0});
    // Aims at 1.5 + 25 * 0.2 = 6.5. The height is then checked against the ramp at the x actually
    // reached, so a little lost distance does not matter.
    walk(*climber, {0.2f, 0, 0}, 25);
    EXPECT_GT(climber->position().x, 6.0f);
    EXPECT_NEAR(climber->position().z, (climber->position().x - MoverLevel::ramp_start) * walkable,
                0.05f);
    EXPECT_TRUE(climber->last_result.on_ground);
}

TEST_F(MoverTest, OtherMoversStopASkinShortAndNeverHoldTheDownPass) {
    Mover* a = mover_at({0, 20, 0});
    Mover* b = mover_at({2, 20, 0});
    walk(*a, {3, 0, 0});
    EXPECT_TRUE(a->last_result.collides_sides);
    // Both inner radii count but only one skin, the moving one's: 2 - 0.45 - 0.45 - 0.05 = 1.05,
    // well short of the 3 aimed at.
    EXPECT_NEAR(a->position().x, 2.0f - 0.45f - 0.45f - 0.05f, 1e-3f);

    // A one-way filter neither stops at others nor is seen by them... except from their side.
    Mover* ghost = mover_at({0, 24, 0}, mover_record("one_way"));
    mover_at({2, 24, 0});
    walk(*ghost, {3, 0, 0});
    EXPECT_NEAR(ghost->position().x, 3.0f, 1e-4f);

    // Falling beside another mover's head: it slides past and lands on the floor.
    Mover* faller = mover_at({b->position().x + 0.6f, 20, 2.5f});
    walk(*faller, {0, 0, -1}, 4);
    // Below b's top at 1.8, so the faller has got past the head instead of standing on it, and the
    // next check shows that it was not moved in towards b.
    EXPECT_LT(faller->position().z, 1.0f);
    EXPECT_GE(faller->position().x - b->position().x, 0.6f);
}

TEST_F(MoverTest, TriggersAreNeverHit) {
    Mover* mover = mover_at({-6, 0, 0});
    walk(*mover, {4, 0, 0});
    EXPECT_FALSE(mover->last_result.collides_sides);
    // The full 4 metres are covered, -6 + 4 = -2. This tests something only as long as the level
    // keeps a trigger on that stretch of y = 0.
    EXPECT_NEAR(mover->position().x, -2.0f, 1e-4f);
}

TEST_F(MoverTest, ScaledConvexShapesStopAtTheirScaledFaces) {
    std::string blob = data_writer::cook_convex_mesh("box 0.5 0.5 0.5\n");
    physx::ConvexMesh* mesh = sdk.create_convex_mesh(blob.data(), u32(blob.size()));
    ASSERT_NE(mesh, nullptr);
    ActorShapeDescription shape = MoverLevel::shape_of_kind(shape_kind_convex_mesh, 0);
    shape.geometry.convex_mesh = mesh;
    Matrix4x4 pose = test::translation(0, -20, 1);
    // The scale sits in the pose's axes: doubling them turns half extents of 0.5 into 1, so the
    // block spans x from -1 to 1 and z from 0 to 2.
    for (int axis = 0; axis < 3; ++axis)
        pose.m[axis][axis] = 2.0f;
    Actor* block = level->add(shape, pose, 0, 0);
    ASSERT_NE(block, nullptr);

    Mover* mover = mover_at({-4, -20, 0});
    walk(*mover, {3, 0, 0});
    EXPECT_TRUE(mover->last_result.collides_sides);
    // The scaled face at -1 less the radius of 0.5. Ignoring the scale would put the stop at -1.
    EXPECT_NEAR(mover->position().x, -1.0f - 0.5f, 1e-3f);
    world->destroy_actor(block);
    // The block was the last actor added, so this removes its entry; otherwise the level would go
    // on listing an actor that has been destroyed.
    level->actors.pop_back();
    // Comes after the actor is destroyed, because its shape refers to the mesh.
    sdk.release_convex_mesh(mesh);
}

// A 3 x 3 height field in cells of 4 m whose samples alternate between 0 and 0.3 m high, so that
// the two diagonals of each cell join corners 0.3 m apart: its split makes a ridge or a valley
// between samples (1, 0) and (0, 1), and a split along the other diagonal would put the ground
// 0.21 m higher or lower at the points below, a third of the way from the centre to a corner. A
// mover and a box dropped there must stand on the same ground: the field's triangle under them.
TEST_F(MoverTest, MoversAndBodiesStandOnTheSameHeightFieldGround) {
    std::string samples = data_writer::cook_height_field("row 0 30 0\nrow 30 0 30\nrow 0 30 0\n");
    physx::HeightField* field = sdk.create_height_field(samples.data(), u32(samples.size()), 3, 3);
    ASSERT_NE(field, nullptr);
    ActorShapeDescription shape = MoverLevel::shape_of_kind(shape_kind_height_field, 0);
    // Samples are whole numbers scaled by 0.01, so 30 becomes 0.3 m; the two 4.0 values are the
    // cell's size along rows and columns.
    shape.geometry.height_field = {field, 0.01f, 4.0f, 4.0f, 0};
    // Rough and dead, so that boxes stay where they land on its slopes.
    const MaterialValues rough = {1.0f, 1.0f, 0.0f, 1000.0f, 0, 0};
    shape.material = rough;
    // Off the level's floor, 1 up, heights up z: rows run along x from 40, columns along -y from
    // 20.
    Matrix4x4 upright = test::translation(40, 20, 1);
    // Each matrix row says where a local axis points: local y, the height, goes to world z, and
    // local z, the columns, to world -y. The minus sign keeps this a pure rotation; with a plus
    // the field would be mirrored.
    upright.m[1][1] = 0, upright.m[1][2] = 1;
    upright.m[2][1] = -1, upright.m[2][2] = 0;
    Actor* ground = level->add(shape, upright, 0, 0);
    ASSERT_NE(ground, nullptr);

    const struct {
        u32 row, column;
        f32 along; // of the cell, on both its axes
        // Height above the field's base. In cell 0, 0 the near corner is 0 and the two corners on
        // the split are 0.3, so at 0.35 along both axes it is 0.3 * (0.35 + 0.35) = 0.21. In cell
        // 0, 1 only the far corner is 0.3, so at 0.65 it is 0.3 * (0.65 + 0.65 - 1) = 0.09.
        f32 ground;
    } points[] = {{0, 0, 0.35f, 0.21f}, {0, 1, 0.65f, 0.09f}, {1, 0, 0.35f, 0.09f},
                  {1, 1, 0.65f, 0.21f}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << "cell " << p.row << ", " << p.column);
        // For cell 0, 0: x = 40 + 4 * 0.35 = 41.4 and y = 20 - 1.4 = 18.6, the minus because
        // columns run along -y.
        f32 x = 40.0f + 4.0f * (f32(p.row) + p.along);
        f32 y = 20.0f - 4.0f * (f32(p.column) + p.along);
        f32 expected = 1.0f + p.ground;
        // A box 0.2 wide dropped from half a metre comes to rest on the slope; its bottom's
        // centre lies on the ground.
        ActorShapeDescription cube = test::box_shape({0.075f, 0.075f, 0.075f});
        cube.material = rough;
        Actor* box = test::create_actor(*world, {cube}, test::dynamic,
                                        test::translation(x, y, expected + 0.6f));
        ASSERT_NE(box, nullptr);
        test::step(*world, 120);
        Matrix4x4 rest = box->pose();
        // Goes from the box's centre half its 0.2 width down its own z axis, whose world z part is
        // m[2][2]; on a slope the box is tilted, so subtracting a plain 0.1 would be off.
        f32 box_ground = rest.m[3][2] - 0.1f * rest.m[2][2];
        // The mover is dropped at the same x and y and would otherwise land on the box.
        world->destroy_actor(box);

        Mover* mover = mover_at({x, y, expected + 0.5f});
        // Five moves of 0.2 add up to 1, twice the half metre to the ground, so the last ones are
        // spent resting on it.
        walk(*mover, {0, 0, -0.2f}, 5);
        EXPECT_TRUE(mover->last_result.on_ground);
        EXPECT_EQ(mover->actor_colliding_down(), ground);
        EXPECT_NEAR(mover->position().z, box_ground, 0.01f);
        EXPECT_NEAR(mover->position().z, expected, 0.01f);
        world->destroy_mover(mover);
    }
    // The actor goes first, then its entry in the level, then the field its shape refers to.
    world->destroy_actor(ground);
    level->actors.pop_back();
    sdk.release_height_field(field);
}

TEST_F(MoverTest, ManyShapesNearTheMoverStillStopIt) {
    // 150 small boxes over the mover's head, inside its cache box, and a wall ahead.
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 10; ++j)
            level->box_actor({-20.5f + 0.2f * f32(i), -25.5f + 0.1f * f32(j), 2.1f},
                             {-20.45f + 0.2f * f32(i), -25.45f + 0.1f * f32(j), 2.15f});
    // Added after the 150 boxes, so a query that took in only the first shapes it met could miss
    // it. The boxes start at z = 2.1, above the mover's 1.8, and cannot stop it themselves.
    level->box_actor({-18, -27, 0}, {-17, -23, 3});
    Mover* mover = mover_at({-20, -25, 0});
    walk(*mover, {3, 0, 0});
    EXPECT_TRUE(mover->last_result.collides_sides);
    EXPECT_NEAR(mover->position().x, -18.5f, 1e-3f);
}

TEST_F(MoverTest, TheStaticCacheIsRebuiltOnlyWhenItMustBe) {
    Mover* mover = mover_at({-10, 3, 0});
    // A reference, so each check below reads the current count.
    const u32& builds = mover->cache.static_builds;
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 1u);
    walk(*mover, {0.01f, 0, 0}, 5);
    EXPECT_EQ(builds, 1u) << "small moves stay inside the cache box";

    mover->set_step_height(0.3f);
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 2u);
    mover->set_max_slope_angle(0.6f);
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 3u);
    // These are the masks the mover already has: setting a filter costs a rebuild even when
    // nothing changes.
    mover->set_collision_filter({1, 1});
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 4u);

    // A static actor leaving the world.
    Actor* post = level->box_actor({20, 20, 0}, {21, 21, 1});
    // The post stands far from the mover, yet its removal still calls for a rebuild. Adding and
    // removing it cost one build together, since the cache is only brought up to date by the next
    // move.
    world->destroy_actor(post);
    level->actors.pop_back();
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 5u);
    // A dynamic one does not change the static part.
    Actor* ball = level->box_actor({20, 20, 0}, {21, 21, 1}, 0, actor_template_dynamic);
    world->destroy_actor(ball);
    level->actors.pop_back();
    walk(*mover, {0.01f, 0, 0});
    EXPECT_EQ(builds, 5u);

    walk(*mover, {3, 0, 0});
    EXPECT_EQ(builds, 6u) << "a long move leaves the cache box";

    // Walking with a step height: the passes' climb and fall stay inside the cache box.
    mover->set_step_height(0.8f);
    walk(*mover, {0.1f, 0, -0.02f}, 10);
    // Six builds so far, so at most four are allowed here: one for the new step height and three
    // over ten moves.
    EXPECT_LE(builds, 10u) << "one for the setting, then one every few moves";
}

// The event records a world holds, as (type, payload) pairs; the stream is left empty.
std::vector<std::pair<u32, std::vector<u8>>> take_events(PhysxWorld& world) {
    std::vector<std::pair<u32, std::vector<u8>>> events;
    PodArray<u8>& bytes = world.events().bytes;
    for_each_event_record(bytes.data(), bytes.size(), [&](u32 type, const u8* record, u32 size) {
        // The callback gets the start of the whole record, header included, while size counts the
        // payload alone.
        const u8* payload = record + EventStream::header_bytes;
        events.push_back({type, std::vector<u8>(payload, payload + size)});
    });
    // Only after the payloads have been copied out; without it the next call would return the same
    // events again.
    bytes.resize(0);
    return events;
}

TEST_F(MoverTest, ContactsPostEventsWithReferencesThatResolve) {
    // Drops anything posted during set-up, so that the exact counts below hold.
    take_events(*world);
    Mover* mover = mover_at({3.5f, 0, 0});
    walk(*mover, {2, 0, 0});
    auto events = take_events(*world);
    // The wall, then the floor of the down pass.
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].first, MoverHitActorEvent::type);
    ASSERT_EQ(events[0].second.size(), 72u);
    MoverHitActorEvent hit;
    std::memcpy(&hit, events[0].second.data(), sizeof hit);
    EXPECT_EQ(resolve_mover_reference(hit.mover), mover);
    EXPECT_EQ(resolve_actor_reference(hit.actor), level->wall);
    // The normal points from the wall back at the mover, and the position lies on the wall's face,
    // not at the capsule's centre.
    EXPECT_NEAR(hit.normal.x, -1.0f, 1e-4f);
    EXPECT_NEAR(hit.position.x, MoverLevel::wall_face, 1e-3f);
    EXPECT_FLOAT_EQ(hit.direction.x, 1.0f);
    EXPECT_GT(hit.length, 1.0f);
    MoverHitActorEvent floor;
    std::memcpy(&floor, events[1].second.data(), sizeof floor);
    EXPECT_EQ(resolve_actor_reference(floor.actor), level->floor);

    Mover* other = mover_at({3.5f, 20, 0});
    Mover* runner = mover_at({1.0f, 20, 0});
    // Silences contacts with actors, so the floor of the down pass posts nothing and the bump into
    // the other mover is the only event left.
    runner->actor_contact_event = -1;
    walk(*runner, {3, 0, 0});
    events = take_events(*world);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].first, MoverHitMoverEvent::type);
    ASSERT_EQ(events[0].second.size(), 32u);
    MoverHitMoverEvent bump;
    std::memcpy(&bump, events[0].second.data(), sizeof bump);
    EXPECT_EQ(resolve_mover_reference(bump.mover), runner);
    EXPECT_EQ(resolve_mover_reference(bump.other), other);

    // No event ids, no events.
    runner->mover_contact_event = -1;
    walk(*runner, {3, 0, 0});
    EXPECT_TRUE(take_events(*world).empty());
}

TEST_F(MoverTest, TheGroundActorIsForgottenOnceDestroyedEvenWhenItsRecordIsReused) {
    Actor* slab = level->box_actor({20, 20, 0}, {24, 24, 0.5f});
    Mover* mover = mover_at({22, 22, 0.5f});
    walk(*mover, {0, 0, 0});
    // The slab must really be the recorded ground first, or the null at the end would prove
    // nothing.
    ASSERT_EQ(mover->actor_colliding_down(), slab);
    world->destroy_actor(slab);
    level->actors.pop_back();
    Actor* reused = level->box_actor({30, 30, 0}, {31, 31, 1});
    // Makes sure the new actor took over the old address. A mover that kept a bare pointer would
    // now report this box, eight metres away, as its ground.
    EXPECT_EQ(reused, slab);
    EXPECT_EQ(mover->actor_colliding_down(), nullptr);
}

TEST_F(MoverTest, FitsAtAsksWhetherTheShrunkCapsuleMeetsAnything) {
    MoverTemplate record = mover_record();
    EXPECT_TRUE(Mover::fits_at(*world, record, {0, 3, 0.1f}));
    // Resting exactly on the floor counts as fitting, because the capsule tested is a little
    // smaller than the mover's.
    EXPECT_TRUE(Mover::fits_at(*world, record, {0, 3, 0.0f}));
    EXPECT_FALSE(Mover::fits_at(*world, record, {5.5f, 0, 0.1f}));
    EXPECT_FALSE(Mover::fits_at(*world, record, {0, 3, -0.5f}));
    // Sizes below the margin stay a small capsule rather than a negative one.
    MoverTemplate tiny = mover_record("walker", 0.1f, 0.05f);
    EXPECT_TRUE(Mover::fits_at(*world, tiny, {0, 3, 0.1f}));
    EXPECT_FALSE(Mover::fits_at(*world, tiny, {5.5f, 0, 0.5f}));
    // fits_at works from a record alone and leaves no mover behind in the pool.
    EXPECT_EQ(world->mover_pool().live.size(), 0u);
}

TEST_F(MoverTest, InteractionPushesOverlappingMoversApartHorizontally) {
    const f32 dt = 1.0f / 60.0f;
    struct Case {
        const char* name;
        Vector3 b;
        const char* filter_b;
        f32 push; // on a along x
    };
    // Each mover gets half the overlap of the inner radii, which add up to 0.9. At 0.85 apart that
    // is 0.05 / 2 = 0.025. At 0.5 apart the overlap of 0.4 is first capped at 4 / 60, giving 1 /
    // 30 each. Movers on the same spot have no direction to be pushed in and get none.
    const Case cases[] = {
        {"half a metre apart: capped at 4 dt", {0.5f, 0, 0}, "walker", -1.0f / 30.0f},
        {"slightly overlapping", {0.85f, 0, 0}, "walker", -0.025f},
        {"apart", {1.0f, 0, 0}, "walker", 0.0f},
        {"same spot", {0, 0, 0}, "walker", 0.0f},
        {"b's mask_a misses a's mask_b", {0.5f, 0, 0}, "nothing", 0.0f},
        {"stacked, near the top", {0.3f, 0, 1.5f}, "walker", -1.0f / 30.0f},
    };
    for (const Case& c : cases) {
        MoverTemplate ra = mover_record(), rb = mover_record(c.filter_b);
        Mover* a = mover_at({40, 40, 0}, ra);
        Mover* b = mover_at({40 + c.b.x, 40 + c.b.y, c.b.z}, rb);
        // The update only fills pending; neither mover changes place until it is moved.
        world->update(dt);
        EXPECT_NEAR(a->pending.x, c.push, 1e-5f) << c.name;
        EXPECT_NEAR(b->pending.x, -c.push, 1e-5f) << c.name;
        EXPECT_FLOAT_EQ(a->pending.z, 0.0f) << c.name;
        EXPECT_FLOAT_EQ(b->pending.z, 0.0f) << c.name;
        world->destroy_mover(a);
        world->destroy_mover(b);
    }

    // The pushes are carried out by the next move, and set_position drops them.
    Mover* a = mover_at({40, 40, 0});
    Mover* b = mover_at({40.5f, 40, 0});
    world->update(dt);
    walk(*a, {0, 0, 0});
    // The offset was zero, so the whole shift of 1 / 30 is the stored push, which the move then
    // clears.
    EXPECT_NEAR(a->position().x, 40.0f - 1.0f / 30.0f, 1e-4f);
    EXPECT_FLOAT_EQ(a->pending.x, 0.0f);
    b->set_position({41, 40, 0});
    EXPECT_FLOAT_EQ(b->pending.x, 0.0f);
}

TEST_F(MoverTest, BoxPruningFindsThePairsABruteForceSearchFinds) {
    // Movers scattered in a small area, some stacked.
    std::vector<Mover*> movers;
    // A fixed seed gives the same scatter on every run, so a failure can be repeated.
    u32 seed = 7;
    auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give a value from 0 up to but not including 1, and a 24-bit
        // integer fits an f32 exactly.
        return f32(seed >> 8) / f32(1 << 24);
    };
    for (int i = 0; i < 60; ++i)
        movers.push_back(mover_at({50 + random() * 6, 50 + random() * 6, random() * 3}));
    const f32 dt = 1.0f / 60.0f;
    std::vector<Vector3> expected(movers.size(), {0, 0, 0});
    for (size_t i = 0; i < movers.size(); ++i) {
        for (size_t j = i + 1; j < movers.size(); ++j) {
            // The push on the first mover; the second takes the opposite. Starting j at i + 1
            // visits each pair once, as counting it twice would double the sums.
            Vector3 d = mover_pair_push(*movers[i], *movers[j], dt);
            expected[i] = {expected[i].x + d.x, expected[i].y + d.y, 0};
            expected[j] = {expected[j].x - d.x, expected[j].y - d.y, 0};
        }
    }
    world->update(dt);
    for (size_t i = 0; i < movers.size(); ++i) {
        // The tolerance covers rounding: the world may add up a mover's pushes in a different
        // order.
        EXPECT_NEAR(movers[i]->pending.x, expected[i].x, 1e-5f) << i;
        EXPECT_NEAR(movers[i]->pending.y, expected[i].y, 1e-5f) << i;
    }
}

// Every drawing call, as text.
struct RecordingLines {
    // Takes the place of the line drawer that draw writes to. Unnamed parameters are accepted but
    // not recorded, so the tests do not pin them. std::to_string prints six decimals, hence texts
    // such as 0.500000.
    void add_capsule(u32 colour, const Vector3& a, const Vector3& b, f32 radius, i32 segments, i32,
                     i32) {
        calls.push_back("capsule " + hex(colour) + " " + std::to_string(a.z) + " " +
                        std::to_string(b.z) + " r" + std::to_string(radius) + " " +
                        std::to_string(segments));
    }
    // Records the colour alone: the expected list fixes how many lines the cross has, not where
    // they run.
    void add_line(u32 colour, const Vector3&, const Vector3&) {
        calls.push_back("line " + hex(colour));
    }
    void add_arrow(u32 colour, const Vector3& from, const Vector3& to, f32, f32) {
        calls.push_back("arrow " + hex(colour) + " " + std::to_string(from.z) + " " +
                        std::to_string(to.z));
    }
    void add_circle(u32 colour, const Vector3& centre, f32 radius, const Vector3&, i32) {
        calls.push_back("ring " + hex(colour) + " " + std::to_string(centre.z) + " r" +
                        std::to_string(radius));
    }
    static std::string hex(u32 colour) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", colour);
        return text;
    }
    std::vector<std::string> calls;
};

TEST_F(MoverTest, DebugDrawingShowsCapsulesCrossArrowAndRings) {
    Mover* mover = mover_at({0, 3, 0});
    RecordingLines flying;
    mover->draw(flying);
    // With the foot at 0 the capsule's ends are at 0.5 and 0.5 + 0.8 = 1.3, drawn once with the
    // inner radius and once with the skin. The order of the calls is part of the check.
    const std::vector<std::string> expected = {
        "capsule FF803300 0.500000 1.300000 r0.450000 40",
        "capsule FFFF8000 0.500000 1.300000 r0.500000 40",
        "line FFFFFF00",
        "line FFFFFF00",
        "arrow FFFFFF00 0.050000 0.900000",
        "ring FF3C3C3C 0.000000 r1.000000",
        "ring FF3C3C3C 0.000000 r0.800000",
        "ring FF3C3C3C 0.000000 r0.600000",
        "ring FF3C3C3C 0.000000 r0.400000",
        "ring FF3C3C3C 0.000000 r0.200000",
    };
    EXPECT_EQ(flying.calls, expected);

    // Standing, with a step height: each ring again at the step height above the inner capsule.
    walk(*mover, {0, 0, 0});
    mover->set_step_height(0.3f);
    RecordingLines standing;
    mover->draw(standing);
    // The ten calls from before plus a second copy of each of the five rings.
    ASSERT_EQ(standing.calls.size(), 15u);
    EXPECT_EQ(standing.calls[5], "ring FF808080 0.000000 r1.000000");
    // The skin of 0.05 plus the step height of 0.3. Each copy directly follows its ring, so index
    // 6 belongs to the ring at index 5, and the rings are lighter now that the mover stands.
    EXPECT_EQ(standing.calls[6], "ring FF808080 0.350000 r1.000000");
}

TEST_F(MoverTest, TheScriptTableDrivesAMover) {
    LuaEnvironment lua(default_allocator(), nullptr, LuaEnvironmentSettings{});
    register_math_tables(lua);
    register_mover_script_api(lua);
    lua_State* L = lua.state();
    Mover* mover = mover_at({0, 3, 0});
    push_script_record(L, mover);
    // Kept as a global so that every later chunk of script can reach the same mover.
    lua_setglobal(L, "m");
    auto eval = [&](const std::string& expression) {
        return test::eval_lua(lua, expression, "tostring");
    };

    {
        // Each capture lives in its own block, so its checks see only the lines logged there.
        test::LogCapture log;
        EXPECT_EQ(test::run_lua(lua, "Mover.move(m, Vector3(0, 0, 0))"), "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Lua: Mover.move(offset) is deprecated. "
                                                        "Use Mover.move(offset, delta_time) "
                                                        "instead."});
    }
    // The deprecated call without a delta time warns but still moves: the flag and the frame count
    // come from it.
    EXPECT_EQ(eval("Mover.collides_down(m)"), "true");
    EXPECT_EQ(eval("Mover.standing_frames(m)"), "1");
    EXPECT_EQ(eval("Mover.actor_colliding_down(m) ~= nil"), "true");
    {
        test::LogCapture log;
        EXPECT_EQ(eval("Mover.standing(m) == Mover.collides_down(m)"), "true");
        EXPECT_TRUE(log.contains("Mover.standing() is deprecated, use Mover.collides_down()"));
        EXPECT_EQ(test::run_lua(lua, "Mover.move(m, Vector3(1, 0, 0), 1 / 60, 0)"), "");
        // The one line is the warning from standing(); a move that is given its delta time logs
        // nothing.
        EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_NEAR(mover->position().x, 1.0f, 1e-5f);
    EXPECT_EQ(eval("Vector3.x(Mover.position(m))"), "1");
    EXPECT_EQ(eval("Mover.collides_sides(m)"), "false");
    EXPECT_EQ(eval("Mover.collides_up(m)"), "false");
    EXPECT_EQ(eval("Mover.flying_frames(m)"), "0");
    EXPECT_EQ(eval("Mover.radius(m)"), "0.5");
    // A mover without a unit returns one nil value, unlike actor_colliding_down below, which
    // returns no value at all. The count from select tells the two apart.
    EXPECT_EQ(eval("select('#', Mover.unit(m)) == 1 and Mover.unit(m) == nil"), "true");

    EXPECT_EQ(test::run_lua(lua, "Mover.set_step_height(m, 0.25)\n"
                                 "Mover.set_max_slope_angle(m, 0.5)"),
              "");
    EXPECT_EQ(eval("Mover.step_height(m)"), "0.25");
    EXPECT_NEAR(mover->max_slope_angle(), 0.5f, 1e-6f);
    EXPECT_EQ(eval("math.abs(Mover.max_slope_angle(m) - 0.5) < 1e-6"), "true");

    // Pushes waiting for the move are dropped with a new position.
    mover->pending = {0.5f, 0, 0};
    EXPECT_EQ(test::run_lua(lua, "Mover.set_position(m, Vector3(2, 3, 0))"), "");
    EXPECT_FLOAT_EQ(mover->pending.x, 0.0f);
    EXPECT_FLOAT_EQ(mover->position().x, 2.0f);

    EXPECT_EQ(test::run_lua(lua, "Mover.set_collision_filter(m, 'one_way')"), "");
    EXPECT_EQ(mover->filter.mask_b, 0u);
    {
        test::LogCapture log;
        EXPECT_EQ(test::run_lua(lua, "Mover.set_collision_filter(m, 'nowhere')"), "");
        EXPECT_TRUE(log.contains("nowhere"));
        // mask_a is still the 1 that one_way gave it: an unknown name is logged, raises no script
        // error and does not zero the mask, whereas a record with an unknown name starts with
        // masks of 0.
        EXPECT_EQ(mover->filter.mask_a, 1u);
    }

    // Nothing under it: no result.
    mover->set_position({0, 3, 10});
    EXPECT_EQ(test::run_lua(lua, "Mover.move(m, Vector3(0, 0, 0), 1 / 60)"), "");
    EXPECT_EQ(eval("select('#', Mover.actor_colliding_down(m))"), "0");

    // The script's m now outlives its mover, so using it must raise an error instead of reading
    // the freed record.
    world->destroy_mover(mover);
    for (const char* call : {"Mover.position(m)", "Mover.radius(5)", "Mover.move(nil)",
                             "Mover.collides_down(Vector3(0, 0, 0))"}) {
        std::string error = test::run_lua(lua, call);
        // The text before the bracket, such as Mover.radius, must open the error message, so each
        // function has to report its own name.
        std::string function = std::string(call).substr(0, std::string(call).find('('));
        EXPECT_NE(error.find(function + ": argument 1 must be a live mover"), std::string::npos)
            << call << ": " << error;
    }
}

} // namespace
} // namespace korvalin
