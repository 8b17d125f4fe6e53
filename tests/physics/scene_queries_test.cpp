/*
 * Tests the world's C++ queries: raycasts, overlaps and sweeps with their filters, order, buffers,
 * delivery and drawing. Without a callback a query answers straight into the caller's result; with
 * one it works on a queued copy, which deliver_query_results() later hands to the callback. Most
 * tests share the fixture's world, result and cache, and those that need other settings or destroy
 * the world make their own. Expected distances start from a cube's centre and take off its half
 * extent, the skin and the radius of the swept shape.
 */
#include "physics/query_drawing.h"
#include "physics/scene_queries.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene_query.h"
#include "renderer/twins/line_object.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/doubles/recording_lines.h"
#include "tests/support/log_capture.h"

#include <cmath>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

constexpr f32 skin = 0.025f; // what actor creation adds to every primitive
constexpr u64 all_masks = collision_mask_bits;

// Full bits on the mask_b side match any shape with a bit in mask_a, such as the {1, 1} that
// cube_at() uses by default.
const QueryFilter everything = {query_both, {0, all_masks}};

// The direction has unit length, so a hit's distance equals its x.
Ray ray_along_x(f32 length = 100.0f) {
    return {{0, 0, 0}, {1, 0, 0}, length};
}

class SceneQueriesTest : public ActorWorldTest {
protected:
    // A cube of half extent 0.5, static unless actor_flags say otherwise. flag_word goes to the
    // shape and to create() alike, so the flags that hide a shape from queries reach both. Centred
    // at x = 3, its near face is at 2.5 - 0.025 = 2.475.
    Actor* cube_at(f32 x, f32 y = 0, f32 z = 0, u32 actor_flags = 0, u32 flag_word = 0,
                   CollisionFilter filter = {1, 1}) {
        ActorShapeDescription shape = box_shape({0.5f, 0.5f, 0.5f}, flag_word);
        shape.filter = filter;
        return create({shape}, actor_flags, translation(x, y, z), flag_word);
    }

    RaycastResult result{default_allocator()};
    QueryCache cache;
};

// Kinds 0 and 3 see static and dynamic actors, 1 only static ones and 2 only dynamic ones. Masks
// match crosswise, the shape's mask_a against the query's mask_b or the reverse.
TEST_F(SceneQueriesTest, AFilterSeesShapesByActorKindMasksAndFlags) {
    struct Case {
        u32 kind;
        bool dynamic;
        CollisionFilter shape;
        CollisionFilter query;
        u32 flag_word;
        bool seen;
    };
    const Case cases[] = {
        {0, false, {1, 1}, {0, all_masks}, 0, true},
        {0, true, {1, 1}, {0, all_masks}, 0, true},
        {3, true, {1, 1}, {0, all_masks}, 0, true},
        {1, false, {1, 1}, {0, all_masks}, 0, true},
        {1, true, {1, 1}, {0, all_masks}, 0, false},
        {2, true, {1, 1}, {0, all_masks}, 0, true},
        {2, false, {1, 1}, {0, all_masks}, 0, false},
        {3, false, {0x4, 0}, {0, 0x4}, 0, true},  // the shape's mask_a meets the query's mask_b
        {3, false, {0, 0x4}, {0x4, 0}, 0, true},  // and the other way round
        {3, false, {0x4, 0}, {0x4, 0}, 0, false}, // same side only: no match
        {3, false, {1, 1}, {0, all_masks}, shape_template_no_scene_queries, false},
        {3, false, {1, 1}, {0, all_masks}, shape_template_trigger, false},
    };
    for (const Case& c : cases) {
        // One actor exists at a time, so a hit can only be the one from this case.
        Actor* actor =
            cube_at(3, 0, 0, c.dynamic ? u32(actor_template_dynamic) : 0u, c.flag_word, c.shape);
        ASSERT_NE(actor, nullptr);
        // A fresh result keeps one case's hit out of the next. The cache is shared on purpose or
        // not, but each actor destroyed makes its last shape stale, so the query has to renew it.
        RaycastResult hit(default_allocator());
        world->raycast(ray_along_x(), {c.kind, c.query}, cache, hit);
        // c refers into the array, so the difference of addresses is the index of the case.
        EXPECT_EQ(hit.hit, c.seen) << "case " << (&c - cases);
        if (c.seen) {
            EXPECT_EQ(hit.closest.actor.actor, actor);
            EXPECT_NEAR(hit.closest.distance, 2.5f - skin, 1e-4f);
            EXPECT_NEAR(hit.closest.normal.x, -1.0f, 1e-4f);
        }
        world->destroy_actor(actor);
        // The list must not keep a pointer to an actor that the world has already destroyed.
        made.clear();
    }
}

TEST_F(SceneQueriesTest, RaycastsAnswerClosestAnyAndAllAppendingToTheCallersHits) {
    Actor* near = cube_at(2);
    Actor* far = cube_at(5);
    world->raycast(ray_along_x(), everything, cache, result);
    ASSERT_TRUE(result.hit);
    EXPECT_EQ(result.closest.actor.actor, near);
    EXPECT_NEAR(result.closest.position.x, 1.5f - skin, 1e-4f);

    RaycastResult any(default_allocator());
    // Raycasting for any hit sets the flag only; the hit list stays empty.
    world->raycast_any(ray_along_x(), everything, cache, any);
    EXPECT_TRUE(any.hit);
    EXPECT_TRUE(any.hits.empty());
    // The same result is used again, so the earlier true has to be overwritten. The ray ends at 1,
    // before the near face at 1.475.
    world->raycast_any(ray_along_x(1.0f), everything, cache, any);
    EXPECT_FALSE(any.hit);

    RaycastResult all(default_allocator());
    all.hits.push_back(RaycastHit{});
    world->raycast_all(ray_along_x(), everything, cache, all);
    ASSERT_EQ(all.hits.size(), 3u);
    EXPECT_EQ(all.hits[0].actor.actor, nullptr); // the caller's own entry stays
    EXPECT_EQ(all.hits[1].actor.actor, near);
    EXPECT_EQ(all.hits[2].actor.actor, far);
}

// The queries collect into a buffer of limited size and start over with twice the size when it is
// full. The retry must neither lose nor repeat a hit.
TEST_F(SceneQueriesTest, HitBuffersGrowUntilEveryHitFits) {
    // The last cube is centred at 2 + 1.5 x 199 = 300.5, well within the ray's length of 1000.
    for (int i = 0; i < 200; ++i)
        cube_at(2.0f + 1.5f * f32(i));
    LogCapture log;
    RaycastResult all(default_allocator());
    all.hits.push_back(RaycastHit{});
    world->raycast_all(ray_along_x(1000.0f), everything, cache, all);
    EXPECT_TRUE(all.hit);
    // 200 hits follow the entry that was there before the call, so neither the failed attempt nor
    // the retry may touch that entry or add to the list twice.
    ASSERT_EQ(all.hits.size(), 201u);
    // Starts at 2 because entry 0 is the caller's own and has no distance to compare.
    for (u32 i = 2; i < all.hits.size(); ++i)
        EXPECT_LT(all.hits[i - 1].distance, all.hits[i].distance);
    // Comparing the whole log shows that the buffer grew once: 128 is too small for 200 hits and
    // 256 is enough.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Physics: A raycast hit more actors than the buffer could handle. "
                               "Increasing the buffer size from 128 to 256 and retrying."}));

    // 300 actors in one sphere: 256 do not hold them.
    for (int i = 0; i < 100; ++i)
        cube_at(2.0f + 1.5f * f32(i), 3.0f);
    // Centred at x = 150 with radius 400, the sphere covers x from -250 to 550 and with it both
    // rows of cubes.
    OverlapShape everywhere{overlap_sphere, translation(150, 0, 0), {400, 1, 1}};
    OverlapResult overlap(default_allocator());
    world->overlap_all(everywhere, everything, overlap);
    EXPECT_EQ(overlap.actors.size(), 300u);
    EXPECT_TRUE(log.contains("An overlap hit more actors then the buffer could handle. Increasing "
                             "the buffer size from 256 to 512 and retrying."));
}

// Covers the merging of several shapes into one actor, and how each kind of overlap reads its
// three sizes.
TEST_F(SceneQueriesTest, OverlapsGiveEachActorOnceAndBuildTheirShapesFromTheSizes) {
    // Three shapes of one actor, one shape of another, all within a sphere of radius 3.
    Actor* triple = create({box_shape({0.2f, 0.2f, 0.2f}, 0, translation(1, 0, 0)),
                            box_shape({0.2f, 0.2f, 0.2f}, 0, translation(0, 1, 0)),
                            box_shape({0.2f, 0.2f, 0.2f}, 0, translation(0, 0, 1))});
    Actor* single = cube_at(-1.5f);
    OverlapResult all(default_allocator());
    // A sphere takes the largest of the three sizes as its radius, here 3.
    world->overlap_all({overlap_sphere, Matrix4x4::identity(), {1, 3, 2}}, everything, all);
    EXPECT_EQ(all.kind, 0u);
    EXPECT_TRUE(all.hit);
    // Four shapes are touched but only two actors are reported. Their order is left open, so
    // either place is accepted below.
    ASSERT_EQ(all.actors.size(), 2u);
    EXPECT_TRUE(all.actors[0].actor == triple || all.actors[1].actor == triple);
    EXPECT_TRUE(all.actors[0].actor == single || all.actors[1].actor == single);

    struct Case {
        OverlapShape shape;
        Actor* found; // by overlap_any; null for none
    };
    Matrix4x4 turned = translation(0, 5, 0); // its x axis along the world's y
    // The rows hold the axes: row 0 becomes (0, 1, 0) and row 1 becomes (-1, 0, 0), a quarter turn
    // about z.
    turned.m[0][0] = 0, turned.m[0][1] = 1, turned.m[1][0] = -1, turned.m[1][1] = 0;
    // With its skin this box starts at y = 6.5 - 0.2 - 0.025 = 6.275, which lies between the reach
    // of the two capsules below, 6.2 and 6.4.
    Actor* lying = create({box_shape({0.2f, 0.2f, 0.2f}, 0, translation(0, 6.5f, 0))});
    // Pairs of near hit and near miss fix the sizes closely. The cube at -1.5 begins at x =
    // -2.025: from -3, an extent of 1.1 reaches -1.9 and touches it, while 0.9 stops at -2.1.
    const Case cases[] = {
        {{overlap_aabb, translation(-3, 0, 0), {1.1f, 0.2f, 0.2f}}, single},
        {{overlap_aabb, translation(-3, 0, 0), {0.9f, 0.2f, 0.2f}}, nullptr},
        {{overlap_oobb, turned, {1.5f, 0.1f, 0.1f}}, lying}, // reaches 6.5 along the y axis
        {{overlap_oobb, translation(0, 5, 0), {1.5f, 0.1f, 0.1f}}, nullptr},
        // A capsule lies along the pose's y axis: half height 1.2 - 0.2 plus the cap reaches 6.2.
        {{overlap_capsule, translation(0, 5, 0), {0.2f, 1.4f, 0.1f}}, lying},
        {{overlap_capsule, translation(0, 5, 0), {0.2f, 1.2f, 0.1f}}, nullptr},
        // Shorter than its width: a sphere of radius 0.5, not a capsule of negative length.
        {{overlap_capsule, translation(0, 6.0f, 0), {0.5f, 0.1f, 0.1f}}, lying},
    };
    for (const Case& c : cases) {
        OverlapResult any(default_allocator());
        world->overlap_any(c.shape, everything, any);
        EXPECT_EQ(any.kind, 1u);
        EXPECT_EQ(any.hit, c.found != nullptr) << "case " << (&c - cases);
        EXPECT_EQ(any.actor.actor, c.found) << "case " << (&c - cases);
    }
}

// A cache remembers a shape together with the count of released actors at that time; a differing
// count means that the shape may be gone.
TEST_F(SceneQueriesTest, AStaleCacheIsRenewedAndAHitNamingNoShapeHasNoActor) {
    Actor* gone = cube_at(2);
    world->destroy_actor(gone);
    made.clear();
    int somewhere = 0;
    // The pointer leads to an int and not a shape, so following it would be an error. The count of
    // 0 is behind the world's 1, which marks the entry as stale before it is used.
    cache = {&somewhere, 0};
    world->raycast(ray_along_x(), everything, cache, result);
    EXPECT_EQ(cache.shape, nullptr);
    EXPECT_EQ(cache.released_actor_count, world->released_actor_count());
    EXPECT_EQ(cache.released_actor_count, 1u);

    Actor* actor = cube_at(2);
    // The hit is filled in by hand to control its flags: fields are only taken over when their
    // flag is set, and the actor only when the hit counts as a touch or a block.
    physx::LocationHit hit;
    hit.shape = shape_of(*actor, 0);
    hit.flags = physx::scene_query_impact | physx::scene_query_distance; // neither touch nor block
    hit.impact = {1, 2, 3};
    hit.normal = {0, 0, 1};
    hit.distance = 4;
    RaycastHit converted = convert_query_hit(world->actor_pool(), hit);
    EXPECT_EQ(converted.actor.actor, nullptr);
    EXPECT_EQ(converted.actor.serial, -1);
    EXPECT_EQ(converted.position.y, 2.0f);
    EXPECT_EQ(converted.normal.z, 0.0f); // not flagged
    EXPECT_EQ(converted.distance, 4.0f);
    hit.flags |= physx::scene_query_blocking_hit;
    EXPECT_EQ(convert_query_hit(world->actor_pool(), hit).actor.actor, actor);
}

// The remaining fields are zero, so the sweep reports one hit and leaves out initial overlaps
// until a test changes all_hits or flags.
SweepShape sphere_sweep(const Vector3& from, const Vector3& direction, f32 distance, f32 radius) {
    SweepShape sweep{};
    sweep.kind = sweep_sphere;
    sweep.position = from;
    sweep.direction = direction;
    sweep.distance = distance;
    sweep.radius = radius;
    return sweep;
}

TEST_F(SceneQueriesTest, SweepsAnswerInDistanceOrderAndTreatInitialOverlapsByTheirFlag) {
    Actor* start_in = cube_at(0);
    Actor* second = cube_at(3);
    Actor* third = cube_at(6);
    // The start at x = 0.5 lies inside the first cube, whose face is at 0.525.
    SweepShape sweep = sphere_sweep({0.5f, 0, 0}, {1, 0, 0}, 10, 0.25f);

    SweepResult single(default_allocator());
    world->sweep(sweep, everything, single);
    ASSERT_TRUE(single.hit);
    ASSERT_EQ(single.hits.size(), 1u);
    EXPECT_EQ(single.hits[0].actor.actor, second);
    // The second cube's face is at 2.475, and the sphere starts at 0.5 with 0.25 ahead of it, so
    // it travels 1.725.
    EXPECT_NEAR(single.hits[0].distance, 2.5f - skin - 0.5f - 0.25f, 1e-3f);

    sweep.all_hits = true;
    SweepResult all(default_allocator());
    world->sweep(sweep, everything, all);
    ASSERT_EQ(all.hits.size(), 2u);
    EXPECT_EQ(all.hits[0].actor.actor, second);
    EXPECT_EQ(all.hits[1].actor.actor, third);

    // With this flag the cube around the start is reported too. Its distance is negative, which
    // places it before the hits met on the way.
    sweep.flags = sweep_initial_overlap;
    SweepResult overlapping(default_allocator());
    world->sweep(sweep, everything, overlapping);
    ASSERT_EQ(overlapping.hits.size(), 3u);
    EXPECT_EQ(overlapping.hits[0].actor.actor, start_in);
    EXPECT_LT(overlapping.hits[0].distance, 0.0f);
    EXPECT_EQ(overlapping.hits[1].actor.actor, second);

    // A capsule whose whole half length is below its radius sweeps as a sphere.
    SweepShape capsule = sphere_sweep({0, 0, 5}, {0, 0, -1}, 10, 0.25f);
    capsule.kind = sweep_capsule;
    capsule.rotation = {0, 0, 0, 1};
    // 0.1 is less than the radius of 0.25, so the sphere alone counts and the sweep stops after 5
    // - 0.525 - 0.25 = 4.225.
    capsule.half_length = 0.1f;
    SweepResult short_capsule(default_allocator());
    world->sweep(capsule, everything, short_capsule);
    ASSERT_TRUE(short_capsule.hit);
    EXPECT_NEAR(short_capsule.hits[0].distance, 5 - 0.5f - skin - 0.25f, 1e-3f);

    SweepShape box{};
    box.kind = sweep_box;
    box.position = {6, 0, 5};
    box.direction = {0, 0, -1};
    box.distance = 10;
    box.half_extents = {0.1f, 0.1f, 0.3f};
    // Axis 0 points along z, so the first extent, 0.1, is the one ahead. Were the axes ignored,
    // the 0.3 would lead and the distance would be 4.175 instead of 4.375.
    box.axes[0] = {0, 0, 1}, box.axes[1] = {0, 1, 0}, box.axes[2] = {-1, 0, 0}; // z extent 0.1
    SweepResult boxed(default_allocator());
    world->sweep(box, everything, boxed);
    ASSERT_TRUE(boxed.hit);
    EXPECT_EQ(boxed.hits[0].actor.actor, third);
    EXPECT_NEAR(boxed.hits[0].distance, 5 - 0.5f - skin - 0.1f, 1e-3f);
    EXPECT_NEAR(boxed.hits[0].normal.z, 1.0f, 1e-3f);
}

// The query has to wait for the running substep to see the new poses, without completing the step
// on behalf of the update.
TEST_F(PhysicsWorldTest, AQueryDuringAnAsynchronousSubstepWaitsForItAndSeesWhereItGoes) {
    PhysicsSettings settings;
    settings.async_timestep = 1;
    PhysxWorld* world = make(settings);
    Actor* ball = create_actor(*world, {sphere_shape(0.5f)}, actor_template_dynamic);
    ball->physx_actor->as_rigid_dynamic()->set_linear_velocity({0, 0, 60}); // about 1 a step
    world->update(1.0f / 60.0f);
    // If the step were already over, the query would have nothing to wait for and the test would
    // say nothing.
    ASSERT_TRUE(world->simulating());
    RaycastResult result(default_allocator());
    QueryCache cache;
    world->raycast({{0, 0, 10}, {0, 0, -1}, 20}, everything, cache, result);
    ASSERT_TRUE(result.hit);
    // At 60 per second the ball moves 1 in a step of 1/60, so its top is at 1 + 0.5 + 0.025 =
    // 1.525; at the old pose it would be at 0.525.
    EXPECT_NEAR(result.closest.position.z, 1.0f + 0.5f + skin, 0.05f);
    EXPECT_EQ(result.closest.actor.actor, ball);
    EXPECT_EQ(world->scene()->simulated_time(), 0.0) << "the fetch is still the update's";
    world->destroy_actor(ball);
    sdk.destroy_world(world);
}

// Reached by the callbacks through user_data. It must outlive the delivery, as the queued copies
// hold only its address.
struct Delivered {
    std::vector<i32> values;
    Ray queue_next{{0, 0, 0}, {1, 0, 0}, 100};
    bool queue_more = false;
};

// Writes the user value for a hit and its negative for a miss. When asked to, it also queues one
// more ray from inside the delivery; the switch is cleared first, so the new ray's own callback
// does not queue another and the chain ends.
void record_raycast(PhysicsWorld* world, void* record) {
    auto* result = static_cast<RaycastResult*>(record);
    auto* into = static_cast<Delivered*>(result->user_data);
    into->values.push_back(result->hit ? result->user_value : -result->user_value);
    if (into->queue_more) {
        into->queue_more = false;
        RaycastResult again(default_allocator());
        again.user_data = into;
        again.callback = record_raycast;
        again.user_value = 99;
        QueryCache cache;
        world->raycast(into->queue_next, everything, cache, again);
    }
}

// The factor of 1000 keeps overlap entries apart from the small user values of the raycasts.
void record_overlap(PhysicsWorld*, void* record) {
    auto* result = static_cast<OverlapResult*>(record);
    auto* into = static_cast<Delivered*>(result->user_data);
    into->values.push_back(i32(result->actors.size()) * 1000);
}

TEST_F(SceneQueriesTest, QueuedQueriesAreDeliveredInOrderAndLaterOnesWaitForTheNextDelivery) {
    cube_at(2);
    Delivered delivered;
    RaycastResult first(default_allocator());
    first.user_data = &delivered;
    first.callback = record_raycast;
    first.user_value = 1;
    world->raycast(ray_along_x(), everything, cache, first);
    EXPECT_FALSE(first.hit); // the query wrote into its queued copy

    OverlapResult overlap(default_allocator());
    overlap.user_data = &delivered;
    overlap.callback = record_overlap;
    world->overlap_all({overlap_sphere, translation(2, 0, 0), {1, 1, 1}}, everything, overlap);

    RaycastResult missing(default_allocator());
    missing.user_data = &delivered;
    missing.callback = record_raycast;
    missing.user_value = 2;
    // The switch is read when the callbacks run, so the first raycast delivered, the one with
    // value 1, queues the follow-up with value 99.
    delivered.queue_more = true;
    world->raycast_all(ray_along_x(1.0f), everything, cache, missing);
    EXPECT_EQ(world->pending_queries().size(), 3u);

    // The follow-up joins the queue while this delivery is under way and must not run in it. The
    // results are a hit for 1, one actor for 1000, and a miss for 2, whose ray of length 1 ends
    // before the face at 1.475.
    world->deliver_query_results();
    EXPECT_EQ(delivered.values, (std::vector<i32>{1, 1000, -2}));
    ASSERT_EQ(world->pending_queries().size(), 1u); // queued by the last callback
    world->deliver_query_results();
    EXPECT_EQ(delivered.values, (std::vector<i32>{1, 1000, -2, 99}));
    EXPECT_TRUE(world->pending_queries().empty());
}

// Destroying the world must free the queued records, and the arrays they own, without running
// their callbacks.
TEST_F(PhysicsWorldTest, AWorldDestroyedWithQueuedQueriesFreesThemUncalled) {
    PhysxWorld* world = make();
    Delivered delivered;
    RaycastResult result(default_allocator());
    result.user_data = &delivered;
    result.callback = record_raycast;
    result.hits.push_back(RaycastHit{}); // the queued copy holds an array of its own
    QueryCache cache;
    world->raycast_all(ray_along_x(), everything, cache, result);
    OverlapResult overlap(default_allocator());
    overlap.user_data = &delivered;
    overlap.callback = record_overlap;
    world->overlap_any({overlap_sphere, Matrix4x4::identity(), {1, 1, 1}}, everything, overlap);
    sdk.destroy_world(world); // the sanitizer's leak check sees the records go
    EXPECT_TRUE(delivered.values.empty());
}

// A miss is one red line and a hit is green. Variant 0 draws only the ray, 1 goes to the closest
// hit and 2 to each entry of the list, with a circle at each point. A ray of length 5000 is drawn
// to 1000 at most.
TEST(QueryDrawing, RaysAndOverlapsAreDrawnByVariantAndKind) {
    Ray ray{{0, 0, 1}, {1, 0, 0}, 5000};
    RaycastResult result(default_allocator());
    struct RayCase {
        bool hit;
        u32 variant;
        std::vector<std::string> calls;
    };
    const RayCase rays[] = {
        {false, 1, {"line FFFF0000 0 0 1 1000 0 1"}},
        {true, 0, {"line FF00FF00 0 0 1 1000 0 1"}},
        {true, 1, {"line FF00FF00 0 0 1 2 0 1", "circle FF00FF00 2 0 1 0.1 -1 0 0 12"}},
        {true,
         2,
         {"line FF00FF00 0 0 1 3 0 1", "circle FF00FF00 3 0 1 0.1 -1 0 0 12",
          "line FF00FF00 0 0 1 4 0 1", "circle FF00FF00 4 0 1 0.1 -1 0 0 12"}},
    };
    // The closest hit is at x = 2 and the listed ones at 3 and 4, so the drawn lines tell which of
    // them a variant has read.
    result.closest = {{2, 0, 1}, {-1, 0, 0}, 2, {nullptr, -1}};
    result.hits.push_back({{3, 0, 1}, {-1, 0, 0}, 3, {nullptr, -1}});
    result.hits.push_back({{4, 0, 1}, {-1, 0, 0}, 4, {nullptr, -1}});
    for (const RayCase& c : rays) {
        RecordingLines lines;
        result.hit = c.hit;
        result.variant = c.variant;
        draw_raycast(lines, ray, result);
        EXPECT_EQ(lines.calls, c.calls) << "variant " << c.variant;
    }

    struct OverlapCase {
        u32 kind;
        bool hit;
        std::string call;
    };
    // All four use the sizes 0.5, 3 and 2. The sphere takes the largest, 3. The capsule takes the
    // larger of x and z, 2, as its radius and leaves 3 - 2 = 1 of half height, so its ends are at
    // y = 2 - 1 and 2 + 1.
    const OverlapCase overlaps[] = {
        {overlap_sphere, true, "sphere FF00FF00 1 2 3 3 40 4"},
        {overlap_aabb, false, "box FFFF0000 1 2 3 0.5 3 2"},
        {overlap_oobb, true, "box FF00FF00 1 2 3 0.5 3 2"},
        {overlap_capsule, true, "capsule FF00FF00 1 1 3 1 3 3 2 40 8 20"},
    };
    for (const OverlapCase& c : overlaps) {
        RecordingLines lines;
        OverlapResult overlap(default_allocator());
        overlap.hit = c.hit;
        draw_overlap(lines, {c.kind, translation(1, 2, 3), {0.5f, 3, 2}}, overlap);
        EXPECT_EQ(lines.calls, std::vector<std::string>{c.call}) << "kind " << c.kind;
    }
}

// Having a callback is what queues a query, and only queued ones pass through the delivery that
// draws them.
void ignore_result(PhysicsWorld*, void*) {}

TEST_F(SceneQueriesTest, DeliveryDrawsRaysWhileItsSwitchIsOnAndClearsTheLinesOnceItIsOff) {
    PhysicsDebugSwitches switches;
    switches.draw_raycasts = true;
    sdk.set_debug_switches(switches);
    Ray ray{{0, 0, 0}, {0, 0, 1}, 5000};
    // The ray meets nothing in the empty world, so each of the two deliveries draws a single line.
    for (int frame = 0; frame < 2; ++frame) {
        RaycastResult queued(default_allocator());
        queued.callback = ignore_result;
        world->raycast(ray, everything, cache, queued);
        world->deliver_query_results();
    }
    // Lines from the first delivery are still there after the second, so they add up while the
    // switch is on.
    ASSERT_EQ(world->raycast_lines()->lines.size(), 2u);
    EXPECT_EQ(world->raycast_lines()->lines[0].to.z, 1000.0f);
    EXPECT_EQ(world->raycast_lines()->lines[0].colour, query_miss_colour);

    // Default switches turn the drawing off. The next delivery then removes the old lines and
    // draws nothing for the ray it handles.
    sdk.set_debug_switches({});
    RaycastResult queued(default_allocator());
    queued.callback = ignore_result;
    world->raycast(ray, everything, cache, queued);
    world->deliver_query_results();
    EXPECT_TRUE(world->raycast_lines()->lines.empty());
}

} // namespace
} // namespace korvalin::test
