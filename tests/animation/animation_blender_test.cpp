/*
 * Runs animation blenders frame by frame on a three-bone skeleton and checks fade weights, blended
 * poses, written nodes and raised events. Most tests go through BlenderKit, whose frame() lets the
 * player evaluate its clips before the blender set fades, blends and removes finished sources.
 * Tests that need an exact blend write the weights straight into the blend items and then run a
 * frame of zero length, so that no fade moves them. Poses handed in directly test the blending
 * alone, while the clip tests also cover the way from the player through the blender to the unit's
 * nodes or the event stream. The last test builds its own sets to compare one worker with eight.
 */
#include "animation/animation_blender.h"
#include "animation/pose_math.h"
#include "foundation/math/math_values.h"
#include "tests/animation/bone_chain.h"
#include "tests/animation/clip_fixture.h"
#include "tests/animation/scene_graph_fixture.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

using test::chain;
using test::Clip;
using test::Skeleton;
using test::TestGraph;

// The lod lines give the bone count for each level in turn: level 0 takes three bones, level 1 one
// and level 2 none.
const char* const lod_bones_text = "bone root\nbone hip\nbone hand\nlod 3\nlod 1\nlod 0\n";

// Bone 0 walks along x, bone 1 turns about z, bone 2 rises; an event at 0.1 s.
const char* const walk = "keys raw\nlength 1\nbones 3\nposition 0 0 0 0 0\n"
                         "position 0 0.5 0.5 0 0\nposition 0 1 1 0 0\n"
                         "rotation 1 0 0 0 0 1\nrotation 1 0.5 0 0 0.38268343 0.92387953\n"
                         "rotation 1 1 0 0 0.70710678 0.70710678\n"
                         "position 2 0 0 0 0\nposition 2 1 0 2 0\nevent 0.1 step\n";

// A three-bone pose: every bone at one position with one rotation.
struct Pose {
    // The rotation defaults to the identity, so a test about positions names only the position.
    Pose(Vector3 p, Quaternion q = {0, 0, 0, 1}) {
        for (u32 i = 0; i < 3; ++i) {
            positions[i] = p;
            rotations[i] = q;
        }
    }
    // The view refers to this pose's own arrays, so it is usable only while the pose lives.
    PoseView view() { return {3, rotations, positions}; }
    Quaternion rotations[3];
    Vector3 positions[3];
};

// The member order matters: the set is built from the pool's job system and the player, so both
// are declared before it and are destroyed after it. The blender comes from the set and is reached
// by a plain pointer, which the kit never frees itself.
struct BlenderKit {
    explicit BlenderKit(u32 workers = 1)
        : pool(workers), player(pool.jobs), set(pool.jobs, &player) {
        // The last argument is the unit's id, which the event test expects back in the payload.
        // Its top bit is set, so cutting it to 32 bits would show there.
        blender = set.create(&graph.poses, &skeleton.resource(), 77, 0x8000000000000005ull);
    }
    // One world frame: the player's evaluations, then the blenders' job and removal pass.
    void frame(f32 dt) {
        // The clips are evaluated at their present clock, and only then does the set's update move
        // the clock on by dt. A pose at 0.5 s therefore takes two calls: frame(0.5f) to advance,
        // then frame(0.0f) to evaluate there.
        player.update(nullptr);
        player.set_all_evaluate_flags(1);
        set.update(dt);
    }
    // Finds the item of a source in whichever layer holds it. The const is cast away so that tests
    // can set weights and fade times by hand instead of running frames up to them.
    BlendItem& item(u32 handle) {
        for (const BlendLayer& layer : blender->blend_layers())
            for (const BlendItem& item : layer.items)
                if (item.source.id == handle)
                    return const_cast<BlendItem&>(item);
        // A missing handle fails the test but still returns a usable item, so the caller's
        // expression stays valid. That item is static and shared: whatever is written to it
        // remains for the next miss.
        ADD_FAILURE() << "no item " << handle;
        static BlendItem none{};
        return none;
    }

    TestGraph graph{chain};
    Skeleton skeleton{lod_bones_text};
    test::JobPool pool;
    AnimationPlayer player;
    AnimationBlenderSet set;
    AnimationBlender* blender;
    Clip clip{walk};
};

// A fade of 0.5 s in frames of 0.1 s gains 0.1 / 0.5 = 0.2 a frame, so the fifth frame ends it.
TEST(AnimationBlender, FadesMoveLinearlyToExactlyOne) {
    BlenderKit kit;
    Pose a({1, 0, 0}), b({2, 0, 0});
    // The first source of layer 0 is at full weight whatever its time.
    u32 first = kit.blender->set_pose(a.view(), 0, 0.5f, nullptr, 0);
    EXPECT_EQ(kit.item(first).weight(), 1.0f);
    EXPECT_FALSE(kit.blender->is_crossfading());
    u32 upper = kit.blender->set_pose(b.view(), 1, 0.5f, nullptr, 0);
    EXPECT_EQ(kit.item(upper).weight(), 0.0f);
    EXPECT_TRUE(kit.blender->is_crossfading());
    const f32 expected[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    for (f32 weight : expected) {
        kit.frame(0.1f);
        EXPECT_NEAR(kit.item(upper).weight(), weight, 1e-5f);
    }
    // Compared exactly, unlike the steps before: a finished fade must land on 1 with no rounding
    // left over, or is_crossfading would have no clear end.
    EXPECT_EQ(kit.item(upper).weight(), 1.0f);
    EXPECT_FALSE(kit.blender->is_crossfading());
    // FLT_MAX in a time-left field means that no fade is running.
    EXPECT_EQ(kit.item(upper).fade_in_time_left, FLT_MAX);
}

// Only sources of the same layer make way for a new one, so the pose on layer 0 is there just to
// keep the upper layer from being the base.
TEST(AnimationBlender, ACrossfadeFadesOutTheLayersOtherSources) {
    BlenderKit kit;
    Pose a({1, 0, 0}), b({2, 0, 0}), c({3, 0, 0});
    kit.blender->set_pose(a.view(), 0, 0.0f, nullptr, 0);
    u32 slow = kit.blender->set_pose(b.view(), 1, 0.4f, nullptr, 0);
    // With time t a source still fading in over 2t has only t left, and fades out over t.
    u32 quick = kit.blender->set_pose(c.view(), 1, 0.2f, nullptr, 0);
    EXPECT_EQ(kit.item(slow).fade_in_time_left, 0.2f);
    EXPECT_EQ(kit.item(slow).fade_out_time_left, 0.2f);
    // Two frames of 0.1 s use up the 0.2 s, so the fade out of slow and the fade in of quick end
    // together.
    kit.frame(0.1f);
    kit.frame(0.1f);
    // Faded out: gone in that frame's removal pass.
    EXPECT_EQ(kit.blender->find_source(slow), nullptr);
    EXPECT_EQ(kit.item(quick).weight(), 1.0f);
    // Time 0 removes the others at once; the layer stays.
    Pose d({4, 0, 0});
    u32 now = kit.blender->set_pose(d.view(), 1, 0.0f, nullptr, 0);
    EXPECT_EQ(kit.blender->find_source(quick), nullptr);
    EXPECT_EQ(kit.item(now).weight(), 1.0f);
    // This empties the layer at once but does not remove it. Until the next frame, code that walks
    // the layers has to accept one without items.
    kit.blender->fade_out_layer(1, 0.0f);
    ASSERT_EQ(kit.blender->blend_layers().size(), 2u);
    EXPECT_TRUE(kit.blender->blend_layers()[1].items.empty());
    kit.frame(0.1f); // the removal pass drops the empty layer
    EXPECT_EQ(kit.blender->blend_layers().size(), 1u);
}

// With the lower pose at x = 1 and the upper at x = 3, the result for a bone is 1 + (3 - 1) x
// weight, so weight 0.5 gives 2. The mask multiplies that weight bone by bone: {0, 0, 1} lets only
// bone 2 reach 3.
TEST(AnimationBlender, LayersBlendOverThePoseBelowByTheirWeight) {
    const f32 upper_mask[] = {0, 0, 1};
    struct Case {
        const char* what;
        f32 upper_weight; // < 0: no upper source
        const f32* mask;
        // Bit n weakens layer n, and the source that carries the bits sits on another layer. In
        // the last case the source on layer 0 sets bit 1, so layer 1 has no effect although its
        // own weight is 1.
        u32 suppression; // of the lower source, on layer 1
        f32 x[3];        // the result's positions
    } cases[] = {
        {"layer 0 alone", -1, nullptr, 0, {1, 1, 1}},
        {"layer 1 at weight 1 replaces", 1.0f, nullptr, 0, {3, 3, 3}},
        {"layer 1 at weight 0.5 mixes halfway", 0.5f, nullptr, 0, {2, 2, 2}},
        {"layer 1 at weight 0 leaves the pose", 0.0f, nullptr, 0, {1, 1, 1}},
        {"a mask shapes it per bone", 1.0f, upper_mask, 0, {1, 1, 3}},
        {"a suppressed layer weakens", 1.0f, nullptr, 1u << 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        BlenderKit kit;
        Pose low({1, 0, 0}), high({3, 0, 0});
        kit.blender->set_pose(low.view(), 0, 0.0f, nullptr, c.suppression);
        if (c.upper_weight >= 0) {
            u32 upper = kit.blender->set_pose(high.view(), 1, 0.0f, c.mask, 0);
            // A fade time of 0 starts the source at weight 1, so the case's weight is written over
            // it. The frame of zero length below then blends with just this value.
            kit.item(upper).fade_in_weight = c.upper_weight;
        }
        kit.frame(0.0f);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(kit.blender->result.positions[i].x, c.x[i]) << c.what << " bone " << i;
    }
}

// Within layer 0 the sources are averaged rather than laid over one another: 0 x 0.25 + 4 x 0.75 =
// 3.
TEST(AnimationBlender, SourcesOfLayerZeroAverageByWeight) {
    BlenderKit kit;
    Pose a({0, 0, 0}), b({4, 0, 0});
    u32 first = kit.blender->set_pose(a.view(), 0, 0.0f, nullptr, 0);
    u32 second = kit.blender->set_pose(b.view(), 0, 0.5f, nullptr, 0);
    // Three quarters in of the second, one quarter left of the first.
    kit.item(second).fade_in_weight = 0.75f;
    // The fade-out weight counts how much is gone, not what is left: 0.75 here leaves the first
    // source a weight of 0.25.
    kit.item(first).fade_out_weight = 0.75f;
    // With no fade running on either source, the update keeps the weights written above.
    kit.item(second).fade_in_time_left = FLT_MAX;
    kit.item(first).fade_out_time_left = FLT_MAX;
    kit.frame(0.0f);
    EXPECT_FLOAT_EQ(kit.blender->result.positions[1].x, 3.0f);
}

// An offset is added to the pose below instead of replacing it. At weight 0.5 the 90 degrees about
// x become 45, and the position (1, 0, 0) gains half of (0, 2, 0) to become (1, 1, 0).
TEST(AnimationBlender, AnOffsetSourceAddsItsRotationAndPositionByWeight) {
    BlenderKit kit;
    Pose base({1, 0, 0});
    const f32 h = std::sqrt(0.5f);
    Pose offset({0, 2, 0}, {h, 0, 0, h}); // 90 degrees about x
    kit.blender->set_pose(base.view(), 0, 0.0f, nullptr, 0);
    u32 add = kit.blender->set_pose(offset.view(), 1, 0.0f, nullptr, 0);
    // set_pose is given no blend mode here, so the mode is set on the source before the first
    // frame blends it.
    kit.blender->find_source(add)->blend_mode = blend_mode_offset;
    kit.item(add).fade_in_weight = 0.5f;
    kit.frame(0.0f);
    const Quaternion& q = kit.blender->result.rotations[1];
    // The angle is taken from the length of the vector part against w, which holds for any axis;
    // the check on q.x then ties the turn to the x axis. A turn of pi / 4 has sin(pi / 8) there,
    // half the angle.
    f32 angle = 2.0f * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), q.w);
    EXPECT_NEAR(angle, 3.14159265f / 4.0f, 1e-5f);
    EXPECT_NEAR(q.x, std::sin(3.14159265f / 8.0f), 1e-5f);
    EXPECT_FLOAT_EQ(kit.blender->result.positions[1].x, 1.0f);
    EXPECT_FLOAT_EQ(kit.blender->result.positions[1].y, 1.0f);
}

// q and -q are the same rotation, so the blend first negates a when the two point apart and then
// mixes along the short way. Without that, halfway between a quaternion and its negation would be
// zero.
TEST(AnimationBlender, AQuaternionBlendShorterThanTheGuardGivesTheIdentity) {
    Quaternion a{0, 0, 1, 0};
    Quaternion opposite{0, 0, -1e-7f, 0}; // points away: the blend goes from -a
    Quaternion mixed = math::blend(a, {0, 0, 1, 0}, 0.5f);
    EXPECT_FLOAT_EQ(mixed.z, 1.0f);
    Quaternion vanishing =
        math::blend({0.5f, 0.5f, 0.5f, 0.5f}, {-0.5f, -0.5f, -0.5f, -0.5f}, 0.0f);
    EXPECT_FLOAT_EQ(vanishing.x, -0.5f); // from -a at t = 0
    // a is negated to z = -1e-6 and mixed halfway with -1e-7, which gives z = -5.5e-7. That is too
    // short to normalize, so the identity comes back instead of a division by almost nothing.
    Quaternion none = math::blend({0, 0, 1e-6f, 0}, opposite, 0.5f);
    EXPECT_EQ(none.x, 0.0f);
    EXPECT_EQ(none.w, 1.0f);
}

TEST(AnimationBlender, SourceQueriesAndUnknownHandles) {
    BlenderKit kit;
    const AnimationResource* clips[3] = {&kit.clip.resource(), &kit.clip.resource(),
                                         &kit.clip.resource()};
    const f32 zero[3] = {0, 0, 0};
    const f32 ratios[3] = {1, 2, 3};
    u32 set = kit.blender->crossfade_blend_set(3, clips, zero, ratios, 0, 0.0f, true,
                                               blend_mode_normal, nullptr, 0);
    // With all weights at zero there is no sum to divide by, and the average is defined as 0. The
    // dominant clip is then a tie of all three, which the first one wins.
    EXPECT_EQ(kit.blender->average_ratio(set), 0.0f);
    f32 ratio = 0.0f;
    EXPECT_EQ(kit.blender->dominant_clip(set, ratio), clips[0]);
    EXPECT_EQ(ratio, 1.0f);
    const f32 tied[3] = {0.25f, 0.5f, 0.5f};
    kit.blender->set_blend_weights(set, tied);
    kit.blender->dominant_clip(set, ratio);
    EXPECT_EQ(ratio, 2.0f); // the first of the equal ones
    // Each ratio counts by its weight: (0.25 x 1 + 0.5 x 2 + 0.5 x 3) / 1.25 = 2.2.
    EXPECT_FLOAT_EQ(kit.blender->average_ratio(set), (0.25f + 1.0f + 1.5f) / 1.25f);

    // An unknown handle is no error. The queries answer with neutral values, ratio 1 and no clip,
    // and playback_position leaves the caller's time as it was.
    EXPECT_EQ(kit.blender->average_ratio(999), 1.0f);
    EXPECT_EQ(kit.blender->dominant_clip(999, ratio), nullptr);
    EXPECT_EQ(ratio, 1.0f);
    f64 time = -1;
    u32 loops = 7;
    kit.blender->playback_position(999, time, loops);
    EXPECT_EQ(time, -1.0);
    // Nothing is expected of these calls but that they return: a source may have faded out while a
    // caller still holds its handle.
    kit.blender->set_crossfade_speed(999, 2.0f);
    kit.blender->set_crossfade_time(999, 2.0f);
    kit.blender->replace_clip(999, clips[0], true);

    test::LogCapture log;
    const AnimationResource* many[20];
    f32 weights[20], ones[20];
    for (u32 i = 0; i < 20; ++i) {
        many[i] = clips[0];
        weights[i] = ones[i] = 1.0f;
    }
    // Clips past the limit are dropped with a log message, and the blend still plays with the ones
    // that fit.
    u32 big = kit.blender->crossfade_blend_set(20, many, weights, ones, 2, 0.0f, true,
                                               blend_mode_normal, nullptr, 0);
    EXPECT_EQ(kit.blender->find_source(big)->clip_count, 18u);
    EXPECT_TRUE(log.contains("A blend of 20 clips keeps the first 18"));
    // The blender's sources hold instances in the player. A reset has to release them all, or they
    // would go on being evaluated for nobody.
    kit.blender->reset();
    EXPECT_EQ(kit.player.instance_count(), 0u);
}

// A clip plays through the player into the unit's nodes; the root moves by the root mode and
// the bone LOD limits the nodes written.
TEST(AnimationBlender, TheWriterPutsTheResultIntoTheNodesUpToTheBoneLod) {
    // The root node moves only if the mode asks for it and the LOD still includes bone 0, so level
    // 2 moves nothing even with a delta mode.
    struct Case {
        u32 lod_level; // 0: three bones, 1: the root alone, 2: none
        u32 root_mode;
        bool root_moved;
        bool bones_written;
    } cases[] = {
        {0, root_mode_ignore, false, true},
        {0, root_mode_delta_transform, true, true},
        {1, root_mode_delta_position, true, false},
        {2, root_mode_delta_transform, false, false},
    };
    for (const Case& c : cases) {
        BlenderKit kit;
        kit.blender->root_mode = c.root_mode;
        kit.blender->set_bones_lod(kit.skeleton.resource().lod_bones(c.lod_level));
        kit.blender->crossfade(&kit.clip.resource(), 0, 0.0f, true, blend_mode_normal, nullptr, 0);
        kit.frame(0.5f); // the evaluation at 0, the clock on by 0.5
        kit.graph.update();
        kit.frame(0.0f); // the evaluation at 0.5
        EXPECT_EQ(kit.blender->has_pose, 1);
        // This byte sums up the whole mask: it is set as soon as any node was written, be it the
        // root or another bone.
        EXPECT_EQ(kit.graph.poses.dirty[changed_mask_any_byte], c.root_moved || c.bones_written);
        // Root motion of half a second: half a unit along x.
        EXPECT_NEAR(kit.graph.locals[0].position.x, c.root_moved ? 0.5f : 0.0f, 1e-4f);
        EXPECT_EQ(node_bit(kit.graph.poses.dirty, 2), c.bones_written);
        // Halfway through its 90 degrees bone 1 has turned 45 about z, and this matrix entry is
        // the sine of that, 0.7071.
        EXPECT_NEAR(kit.graph.locals[1].rotation[0][1], c.bones_written ? std::sqrt(0.5f) : 0.0f,
                    1e-4f);
        if (c.lod_level < 2) {
            // The delta is worked out whatever the root mode: with root_mode_ignore the node stays
            // at 0, but the 0.5 can still be read here.
            EXPECT_NEAR(kit.blender->root_delta_position.x, 0.5f, 1e-4f);
        }
    }
}

// Without a pose the delta must read as no motion, an identity rotation and a zero position, so
// that a caller may apply it unchecked.
TEST(AnimationBlender, NothingBlendedLeavesTheRootDeltaAtRest) {
    BlenderKit kit;
    kit.frame(0.1f);
    EXPECT_EQ(kit.blender->has_pose, 0);
    EXPECT_EQ(kit.blender->root_delta_rotation.w, 1.0f);
    EXPECT_EQ(kit.blender->root_delta_position.x, 0.0f);
    EXPECT_EQ(kit.graph.poses.dirty[changed_mask_any_byte], 0);
}

TEST(AnimationBlender, ClipEventsOfTheDominantClipReachTheStreamOnce) {
    BlenderKit kit;
    u32 handle =
        kit.blender->crossfade(&kit.clip.resource(), 0, 0.0f, false, blend_mode_normal, nullptr, 0);
    // This frame evaluates at 0 and moves the clock to 0.2, so the event at 0.1 is not passed
    // until the next one.
    kit.frame(0.2f);
    kit.frame(0.0f); // the evaluation passes the event at 0.1
    ASSERT_EQ(kit.blender->clip_event_ids.size(), 1u);
    Array<u8> stream(default_allocator());
    kit.set.emit_events(stream);
    ASSERT_EQ(stream.size(), 8u + sizeof(AnimationEventPayload));
    // A record is two words, the second being its type, followed by the payload. It is copied out
    // because the byte array promises no alignment for the payload's 64-bit unit.
    u32 header[2];
    AnimationEventPayload payload;
    std::memcpy(header, stream.data(), 8);
    std::memcpy(&payload, stream.data() + 8, sizeof payload);
    EXPECT_EQ(header[0], 16u);
    EXPECT_EQ(header[1], animation_event_record_type);
    EXPECT_EQ(payload.event, IdHash32("step").id);
    EXPECT_EQ(payload.unit, 0x8000000000000005ull);
    // Emitting empties the list, so a second call cannot send the same event again.
    EXPECT_TRUE(kit.blender->clip_event_ids.empty());
    // Event mode 1 raises none.
    kit.blender->set_crossfade_time(handle, 0.0f);
    kit.blender->set_event_mode(handle, 1);
    kit.frame(0.2f);
    kit.frame(0.0f);
    EXPECT_TRUE(kit.blender->clip_event_ids.empty());
}

// Many units in many batches: the same nodes on one worker and on eight.
TEST(AnimationBlender, OneWorkerAndEightWriteIdenticalNodes) {
    // Filled in the order of the loop: entry 0 comes from one worker, entry 1 from eight.
    std::vector<std::vector<u8>> written;
    for (u32 workers : {1u, 8u}) {
        test::JobPool pool(workers);
        AnimationPlayer player(pool.jobs);
        Skeleton skeleton(lod_bones_text);
        Clip clip(walk);
        // Each graph lives in its own allocation because the blenders keep a pointer to its poses,
        // which must not move when the vector grows. The set is declared after the graphs and so
        // is destroyed before them.
        std::vector<std::unique_ptr<TestGraph>> graphs;
        AnimationBlenderSet units(pool.jobs, &player);
        for (u32 i = 0; i < 120; ++i) {
            graphs.push_back(std::make_unique<TestGraph>(chain));
            AnimationBlender* blender =
                units.create(&graphs.back()->poses, &skeleton.resource(), 1, i);
            // Cycles through four root modes, so that neighbouring units take different paths in
            // the writer.
            blender->root_mode = i % 4;
            blender->crossfade(&clip.resource(), 0, 0.0f, true, blend_mode_normal, nullptr, 0);
            Pose lean({0, 0.1f * f32(i % 5), 0}, {0, 0, 0.38268343f, 0.92387953f});
            blender->set_pose(lean.view(), 1, 0.3f, nullptr, 0);
            blender->crossfade(&clip.resource(), 2, 0.2f, true, blend_mode_offset, nullptr, 0);
        }
        // The steps run from 0.05 to 0.10 s and add up to 0.45 s. Both fades, 0.3 and 0.2 s long,
        // therefore end during the run, and the removal pass is compared too.
        for (u32 f = 0; f < 6; ++f) {
            player.update(nullptr);
            player.set_all_evaluate_flags(1);
            units.update(0.05f + 0.01f * f32(f));
        }
        std::vector<u8>& out = written.emplace_back();
        for (auto& g : graphs) {
            // Compared as raw bytes, not within a tolerance: the order in which workers take the
            // batches must not change even the last bit.
            const u8* bytes = reinterpret_cast<const u8*>(g->locals.data());
            out.insert(out.end(), bytes, bytes + g->locals.size() * sizeof(NodeTransform));
            out.insert(out.end(), g->poses.dirty, g->poses.dirty + changed_mask_bytes);
        }
    }
    ASSERT_EQ(written[0].size(), written[1].size());
    EXPECT_EQ(written[0], written[1]);
}

} // namespace
} // namespace korvalin
